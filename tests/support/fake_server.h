// FakeServer: a scriptable tunnel server for tests, on 127.0.0.1:0 over
// TLS, with a certificate for 127.0.0.1 and localhost issued by a test CA
// that is shared by every fake server of the process (CaFile() holds it:
// point SSL_CERT_FILE there and trust the host's roots).
//
// It records every frame it receives, answers Auth and each ReqTunnel
// (or refuses them), answers Ping with Pong (or stays silent), and on
// request sends any message or raw bytes on the control connection, drops
// it, or opens a proxy connection for a visitor:
//
//   auto server = test::FakeServer::Start(ex);
//   config.ServerAddr = server->Addr();
//   auto auth = co_await server->NextFrameOf("Auth");
//   auto visitor = co_await server->OpenProxy("http://web.fake.test");
//   std::string answer = co_await test::Converse(visitor, "GET / HTTP/1.1\r\n\r\n");
//
// Every wait is as long as the peer makes it: run tests under a bound
// (RunAsync).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conn/conn.h"
#include "msg/msg.h"
#include "support/certs.h"

namespace holvo::test {

// The visitor's address that OpenProxy reports by default.
inline constexpr const char* kVisitorAddr = "127.0.0.1:54321";

// One frame as received.
struct Frame {
  int conn = 0;                         // accepted connections count from 1
  std::string type;                     // the envelope's Type; empty when it did not decode
  std::string raw;                      // the 8 length bytes and the JSON text
  std::optional<msg::Message> message;  // the decoded record
};

// The whole frame for a message, as a peer writes it.
std::string FrameOf(const msg::Message& m);

// How the server answers; change it at any time with Script().
struct FakeScript {
  std::string authError;  // refuse every Auth with this error
  bool answerReqTunnel = true;
  std::string tunnelError;  // answer every ReqTunnel with this error
  // The answers to a ReqTunnel; empty: one NewTunnel per protocol named in
  // it, at "<protocol>://<subdomain or name>.fake.test" (tcp:
  // "tcp://fake.test:<remote port>").
  std::function<std::vector<msg::NewTunnel>(const msg::ReqTunnel&)> newTunnels;
  bool answerPings = true;
  bool answerAuth = true;  // false: Auth is read and never answered
  // false: a proxy connection's RegProxy is read and never answered, the
  // connection held open (OpenProxy is then of no use).
  bool answerRegProxy = true;
  std::string serverVersion = "3.0";
  // Offers holvod's multiplexed connections in AuthResp when set; the
  // fake server itself never speaks them.
  std::string muxToken;
};

struct FakeServerOptions {
  KeyPair cert;                        // empty: issued by the shared test CA
  std::vector<std::string> clientCas;  // when set, clients must show a certificate from one of these
  bool resumption = true;              // false: no session tickets, every handshake is a full one
  bool silent = false;                 // accepts connections and never says a word, TLS handshake included
};

class FakeServer : public std::enable_shared_from_this<FakeServer> {
 public:
  static std::shared_ptr<FakeServer> Start(boost::asio::any_io_executor ex, FakeServerOptions options = {});
  ~FakeServer();

  // The shared test CA: its certificate and a file that holds it.
  static const TestCa& Ca();
  static const std::string& CaFile();

  std::string Addr() const;  // "127.0.0.1:<port>"
  void Script(const std::function<void(FakeScript&)>& change);

  // Frames from every connection in the order they arrived; one consumer.
  boost::asio::awaitable<Frame> NextFrame();
  // Skips frames until one of this type.
  boost::asio::awaitable<Frame> NextFrameOf(std::string_view type);
  std::vector<Frame> Frames() const;
  // Connections accepted so far; proxy connections held open unanswered
  // (answerRegProxy false) now and at most; and a wait until done() holds, checked
  // again at every frame, accept and change of Held. One waiter at a time,
  // NextFrame included.
  int Accepted() const;
  int Held() const;
  int MaxHeld() const;  // the most held at once
  boost::asio::awaitable<void> WaitUntil(std::function<bool()> done);

  // On the latest control connection (the last one that sent Auth), in
  // order: a message, bytes as they are, and the close.
  void Send(const msg::Message& m);
  void SendRaw(std::string bytes);
  void DropControl();
  // Closes every proxy connection held now; Held counts none of them from
  // here on.
  void DropHeld();

  // Sends ReqProxy, waits for the client's next proxy connection and
  // answers its RegProxy with StartProxy. Returns the server's end of it,
  // on which the test plays the visitor (with Converse).
  boost::asio::awaitable<conn::ConnPtr> OpenProxy(std::string url, std::string clientAddr = kVisitorAddr);

  // Closes the listener and every connection.
  void Stop();

  struct Session;
  struct Impl;

 private:
  explicit FakeServer(boost::asio::any_io_executor ex);
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(std::shared_ptr<Session> session);
  void record(Frame frame);
  void answer(Session& session, const msg::Message& m);

  std::unique_ptr<Impl> impl_;
};

// Plays a visitor on a connection: writes `out` while reading, until
// `want` bytes came back (0: until the end of input or a failure). Runs on
// the connection's executor, where its operations belong.
boost::asio::awaitable<std::string> Converse(conn::ConnPtr c, std::string out, std::size_t want = 0);

}  // namespace holvo::test
