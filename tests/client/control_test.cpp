/*
 * Runs the client model against a scripted fake server and checks the frames it sends, the status
 * and tunnels it exposes and the lines it logs. The usual path is to start the server, point a
 * configuration at its address, start the model, then alternate between awaiting a frame on the
 * server side and awaiting a condition through rig.ctl. Server scripts are set before the model
 * starts, so they hold from the first message. Where the waits between connections matter, a
 * RecordedWaits supplies the model's timings and hands the test one wait at a time. Log captures
 * are made before a run and read after it.
 */
#include "client/model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/model_fixture.h"
#include "log/logger.h"

namespace holvo::client::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using boost::system::error_code;

// Accepts exactly 16 lowercase hex digits: "00ff00ff00ff00ff" passes, while "00FF00FF00FF00FF"
// fails because isxdigit takes A to F and the isupper test then rejects them. The casts keep a
// negative char out of the ctype functions, where it would be undefined behaviour.
bool IsHex16(const std::string& s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// One tunnel with two protocols and one with a fixed remote port cover both shapes of request. Raw
// bytes are compared, so a change in field order, spacing or an omitted empty field fails here
// even if the message still parses.
TEST(ControlTest, AuthAndTunnelRequestsAreExactOnTheWireAndTunnelsComeOnline) {
  log::Capture logs;
  RunModelTest([&](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    auto config = ConfigFor(server->Addr());
    TunnelConfiguration web;
    web.Protocols = {{"http", "127.0.0.1:8080"}, {"https", "127.0.0.1:8080"}};
    web.Subdomain = "sub";
    web.HttpAuth = "user:pass";
    TunnelConfiguration db = TunnelTo("tcp", "127.0.0.1:5432");
    db.RemotePort = 5555;
    config.Tunnels = {{"web", web}, {"db", db}};
    auto rig = StartModel(ex, config);

    auto auth = co_await server->NextFrameOf("Auth");
    EXPECT_EQ(auth.raw,
              test::FrameOf(msg::Auth("2", "3.0", "secret-token", "", "linux", "amd64", ""))) << auth.raw;
    // The same bytes, spelled out, so that the framing itself is checked.
    std::string json =
        R"({"Type":"Auth","Payload":{"Version":"2","MmVersion":"3.0","User":"secret-token","Password":"",)"
        R"("OS":"linux","Arch":"amd64","ClientId":""}})";
    // The header is eight bytes with the length in the lowest byte first. This JSON is 137 bytes
    // long, so one byte holds the length and the other seven are zero; a body of 256 bytes or more
    // would need a different expectation.
    EXPECT_EQ(auth.raw, std::string(1, static_cast<char>(json.size())) + std::string(7, '\0') + json);

    std::map<std::string, std::string> requests;  // name -> raw frame, with the request id
    // Each request is recognised by its Category, so the two may arrive in either order.
    for (int i = 0; i < 2; ++i) {
      auto frame = co_await server->NextFrameOf("ReqTunnel");
      const auto& req = std::get<msg::ReqTunnel>(*frame.message);
      EXPECT_TRUE(IsHex16(req.ReqId)) << req.ReqId;
      requests[req.Category] = frame.raw;
      // The request id is not known beforehand, so the one received is spliced into the expected
      // text after its form has been checked above.
      std::string expected =
          req.Category == "web"
              ? R"({"Type":"ReqTunnel","Payload":{"Category":"web","ReqId":")" + req.ReqId +
                    R"(","Protocol":"http+https","Hostname":"","Subdomain":"sub","HttpAuth":"user:pass","RemotePort":0}})"
              : R"({"Type":"ReqTunnel","Payload":{"Category":"db","ReqId":")" + req.ReqId +
                    R"(","Protocol":"tcp","Hostname":"","Subdomain":"","HttpAuth":"","RemotePort":5555}})";
      // Skips the eight-byte length header and compares the JSON alone.
      EXPECT_EQ(frame.raw.substr(8), expected);
    }
    // Two distinct categories were asked for, not the same one twice.
    EXPECT_EQ(requests.size(), 2u);

    // Two requests lead to three tunnels: web is answered once for http and once for https, db
    // once for tcp.
    co_await rig.ctl->WaitUntil([&] { return rig.model->GetTunnels().size() == 3; });
    EXPECT_EQ(rig.model->GetConnStatus(), mvc::ConnOnline);
    EXPECT_EQ(rig.model->ClientId(), "fake-client-1");
    EXPECT_EQ(rig.model->GetServerVersion(), "3.0");
    std::map<std::string, mvc::Tunnel> byUrl;
    for (auto& t : rig.model->GetTunnels()) byUrl[t.PublicUrl] = t;
    // The lookups below use operator[], which would insert an empty Tunnel for a missing URL, and
    // its null Protocol would then be dereferenced. The run must stop here if a key is absent.
    CO_ASSERT_TRUE(byUrl.count("http://sub.fake.test") && byUrl.count("https://sub.fake.test") &&
                   byUrl.count("tcp://fake.test:5555"));
    EXPECT_EQ(byUrl["http://sub.fake.test"].LocalAddr, "127.0.0.1:8080");
    EXPECT_EQ(byUrl["http://sub.fake.test"].Protocol->GetName(), "http");
    // http and https share the one HTTP wrapper.
    EXPECT_EQ(byUrl["http://sub.fake.test"].Protocol, byUrl["https://sub.fake.test"].Protocol);
    EXPECT_EQ(byUrl["tcp://fake.test:5555"].Protocol->GetName(), "tcp");
    EXPECT_EQ(byUrl["tcp://fake.test:5555"].LocalAddr, "127.0.0.1:5432");
  });
  EXPECT_TRUE(logs.Contains(log::Level::Info, "[client] Authenticated with server, client id: fake-client-1"));
  EXPECT_TRUE(logs.Contains(log::Level::Info, "[client] Tunnel established at https://sub.fake.test"));
}

// The first Auth has an empty ClientId; the id the server gives in its answer must come back in
// the Auth of the next connection.
TEST(ControlTest, ReconnectCarriesTheClientIdAndKeepsTheTunnels) {
  log::Capture logs;
  RunModelTest([&](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    auto config = ConfigFor(server->Addr());
    config.Tunnels = {{"web", TunnelTo("http", "127.0.0.1:8080")}};
    auto rig = StartModel(ex, config);

    auto first = co_await server->NextFrameOf("Auth");
    EXPECT_EQ(std::get<msg::Auth>(*first.message).ClientId, "");
    co_await rig.ctl->WaitUntil([&] { return rig.model->GetConnStatus() == mvc::ConnOnline; });
    server->DropControl();

    // Seeing ConnReconnecting first shows that the drop was noticed, so the ConnOnline awaited
    // further down belongs to the second connection.
    co_await rig.ctl->WaitUntil([&] { return rig.model->GetConnStatus() == mvc::ConnReconnecting; });
    auto second = co_await server->NextFrameOf("Auth");
    EXPECT_NE(second.conn, first.conn);
    EXPECT_EQ(std::get<msg::Auth>(*second.message).ClientId, "fake-client-1");
    co_await rig.ctl->WaitUntil([&] { return rig.model->GetConnStatus() == mvc::ConnOnline; });
    // The same URL again replaces the entry.
    auto tunnels = rig.model->GetTunnels();
    // Guards the index below, and fails if the second connection added a duplicate entry for the
    // tunnel.
    CO_ASSERT_TRUE(tunnels.size() == 1);
    EXPECT_EQ(tunnels[0].PublicUrl, "http://web.fake.test");
  });
  EXPECT_TRUE(logs.Contains(log::Level::Error, "control recovering from failure "));
  EXPECT_TRUE(logs.Contains(log::Level::Info, "Waiting 0 seconds before reconnecting"));
}

// The wait doubles after each failure and is capped: 1, 2, 4, 8, 16, then 30 where doubling would
// give 32, and 30 from then on. Nothing listens at the address, so no attempt gets as far as a
// connection that could reset it.
TEST(ControlTest, BackOffDoublesUpToThirtySecondsWhileTheServerRefuses) {
  log::Capture logs;
  RunModelTest([&](auto ex) -> asio::awaitable<void> {
    RecordedWaits recorded(ex);
    auto rig = StartModel(ex, ConfigFor(test::DeadAddr()), recorded.Install());
    std::vector<std::int64_t> waits;
    for (int i = 0; i < 8; ++i) waits.push_back(co_await recorded.NextSeconds());
    EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
    // The status is ConnReconnecting even though no connection was ever made.
    EXPECT_EQ(rig.model->GetConnStatus(), mvc::ConnReconnecting);
  });
  EXPECT_TRUE(logs.Contains(log::Level::Info, "Waiting 16 seconds before reconnecting"));
  EXPECT_TRUE(logs.Contains(log::Level::Error, "control recovering from failure dial tcp 127.0.0.1:"));
}

// Only going online resets the back-off; being authenticated is not enough. Connections one and
// two are dropped with their tunnel request unanswered and give 1 and 2. The third goes online, so
// its drop gives 1 again instead of 4, and the fourth, unanswered like the first two, gives 2.
TEST(ControlTest, BackOffStartsAgainAfterAConnectionThatWentOnline) {
  RunModelTest([&](auto ex) -> asio::awaitable<void> {
    RecordedWaits recorded(ex);
    auto server = test::FakeServer::Start(ex);
    // Only the third connection's tunnel request is answered. The server
    // decides as each request arrives: a change of script made by the test
    // could come after the client had already reconnected.
    auto requests = std::make_shared<std::atomic<int>>(0);
    server->Script([requests](test::FakeScript& s) {
      s.newTunnels = [requests](const msg::ReqTunnel& req) {
        std::vector<msg::NewTunnel> answers;
        // The count equals 3 just once, so the fourth request gets an empty list and stays
        // unanswered, like the first two.
        if (++*requests == 3) answers.emplace_back(req.ReqId, "http://web.fake.test", "http");
        return answers;
      };
    });
    auto config = ConfigFor(server->Addr());
    config.Tunnels = {{"web", TunnelTo("http", "127.0.0.1:8080")}};
    auto rig = StartModel(ex, config, recorded.Install());

    std::vector<std::int64_t> waits;
    // Waits for the tunnel request before dropping, so that the connection has passed Auth but is
    // not online. Taking the recorded wait in the same step keeps one entry in waits for each
    // drop.
    auto dropNext = [&]() -> asio::awaitable<void> {
      co_await server->NextFrameOf("ReqTunnel");
      server->DropControl();
      waits.push_back(co_await recorded.NextSeconds());
    };
    co_await dropNext();
    co_await dropNext();
    co_await server->NextFrameOf("ReqTunnel");
    // The drop has to come after the client is online; otherwise the third connection could count
    // as one more failure and the next wait would be 4.
    co_await rig.ctl->WaitUntil([&] { return rig.model->GetConnStatus() == mvc::ConnOnline; });
    server->DropControl();
    waits.push_back(co_await recorded.NextSeconds());
    co_await dropNext();
    EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 1, 2}));
  });
}

// A refusal of either kind must reach the controller as one shutdown request carrying the server's
// reason, and must leave no tunnel registered.
TEST(ControlTest, RefusalsFromTheServerShutTheProgramDown) {
  struct Case {
    std::string name;
    std::function<void(test::FakeScript&)> script;
    std::string message;
  };
  std::vector<Case> cases = {
      {"auth", [](test::FakeScript& s) { s.authError = "bad token"; }, "Failed to authenticate to server: bad token"},
      {"tunnel", [](test::FakeScript& s) { s.tunnelError = "no room"; }, "Server failed to allocate tunnel: no room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    RunModelTest([&](auto ex) -> asio::awaitable<void> {
      auto server = test::FakeServer::Start(ex);
      server->Script(c.script);
      auto config = ConfigFor(server->Addr());
      config.Tunnels = {{"web", TunnelTo("http", "127.0.0.1:8080")}};
      auto rig = StartModel(ex, config);
      co_await rig.ctl->WaitUntil([&] { return !rig.ctl->Shutdowns().empty(); });
      EXPECT_EQ(rig.ctl->Shutdowns(), std::vector<std::string>{c.message});
      EXPECT_TRUE(rig.model->GetTunnels().empty());
      if (c.name == "tunnel") {
        // The connection is still read after the refusal: the next message
        // is handled (this one answers no request and ends the connection).
        server->Send(msg::NewTunnel("", "http://late.fake.test", "http"));
        co_await server->NextFrameOf("Auth");
      }
    });
    // A refused Auth ends the matter: no tunnel is requested and no reconnection is attempted.
    if (c.name == "auth") {
      EXPECT_FALSE(logs.Contains("ReqTunnel"));
      EXPECT_FALSE(logs.Contains("control recovering"));
    } else {
      EXPECT_TRUE(logs.Contains(log::Level::Error, "[client] Server failed to allocate tunnel: no room"));
    }
  }
}

// Puts the length header in front of any text, including text that no message object could
// produce. The size goes into the first byte only, so the body must stay under 256 bytes: the
// seven bytes of {"Type" give a header of 7 followed by seven zeros.
std::string Framed(const std::string& body) {
  std::string frame(8, '\0');
  frame[0] = static_cast<char>(body.size());
  return frame + body;
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect to it waits until it is given up.
struct FullBacklog {
  // Port 0 lets the kernel choose a free port, which Addr reads back from the socket. The filler
  // connects only after listen, and its connect returns once the kernel has completed the TCP
  // handshake, without an accept.
  explicit FullBacklog(asio::any_io_executor ex) : acceptor(ex), filler(ex) {
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen(0);  // room for one connection that is never accepted
    filler.connect(acceptor.local_endpoint());
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket filler;
};

// A server that accepts and then never answers holds no step of the
// connection for longer than its bound; the usual back-off follows and
// the next attempt is bounded the same way.
TEST(ControlTest, AServerThatNeverAnswersIsGivenUpAfterEachBound) {
  struct Case {
    std::string name;
    std::string logged;
  };
  const Case cases[] = {
      {"connect", "control recovering from failure dial tcp 127.0.0.1:"},
      {"handshake", "control recovering from failure Server did not complete the TLS handshake within 200ms"},
      {"auth", "control recovering from failure Server did not answer Auth within 200ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    RunModelTest([&](auto ex) -> asio::awaitable<void> {
      RecordedWaits recorded(ex);
      Timings timings = recorded.Install();
      // All three bounds get the same short value, and each case stalls at a different step, so
      // the logged text tells which bound ended the attempt.
      timings.connectTimeout = timings.handshakeTimeout = timings.authTimeout = milliseconds(200);
      // Both are declared before the rig and therefore destroyed after it, so the address being
      // dialled stays occupied while the model exists.
      std::optional<FullBacklog> backlog;
      std::shared_ptr<test::FakeServer> server;
      std::string addr;
      if (c.name == "connect") {
        backlog.emplace(ex);
        addr = backlog->Addr();
      } else {
        test::FakeServerOptions options;
        // In the handshake case the server stays silent from the start. In the auth case TLS
        // completes and the script below leaves Auth unanswered.
        options.silent = c.name == "handshake";
        server = test::FakeServer::Start(ex, options);
        server->Script([](test::FakeScript& s) { s.answerAuth = false; });
        addr = server->Addr();
      }
      auto rig = StartModel(ex, ConfigFor(addr), timings);
      // The second wait is reached only after a second attempt has also been given up, which shows
      // that the bound applies again.
      EXPECT_EQ(co_await recorded.NextSeconds(), 1);
      EXPECT_EQ(co_await recorded.NextSeconds(), 2);
      // At least two, because a third attempt may already have begun.
      if (server) EXPECT_GE(server->Accepted(), 2);
      if (c.name == "auth") {
        int auths = 0;
        for (const auto& frame : server->Frames()) auths += frame.type == "Auth";
        EXPECT_GE(auths, 2);
      }
      EXPECT_NE(rig.model->GetConnStatus(), mvc::ConnOnline);
      if (server) server->Stop();
    });
    EXPECT_TRUE(logs.Contains(log::Level::Error, c.logged));
    // The port is chosen at run time and stands between the two fixed parts of the message, so
    // they are checked separately.
    if (c.name == "connect") EXPECT_TRUE(logs.Contains(log::Level::Error, ": i/o timeout"));
  }
}

// A message the client can read but has no use for is logged as a warning and the connection goes
// on. One that cannot be read, or that answers a request never made, is logged as an error and
// leads to a new connection.
TEST(ControlTest, ServerMessagesThatDoNotFitAreIgnoredOrEndTheConnection) {
  struct Case {
    std::string name;
    // Receives the id of the client's pending request. The ftp case needs it: with any other id
    // the answer would be turned down as one to no request, before its protocol mattered.
    std::function<std::string(const std::string& reqId)> bytes;
    bool ends;  // the connection is closed and made anew
    std::string logged;
  };
  // In the cut frame the header announces 0x64, that is 100 bytes, but the 17 bytes sent are 8 of
  // header and 9 of body, hence "only read 9". The length is passed to std::string explicitly
  // because the zeros in the header would otherwise end the text.
  std::vector<Case> cases = {
      {"ping from the server", [](auto&) { return test::FrameOf(msg::Ping{}); }, false,
       "Ignoring unknown control message &{} "},
      {"answer out of place", [](auto&) { return test::FrameOf(msg::AuthResp("2", "3.0", "x")); }, false,
       "Ignoring unknown control message &{2 3.0 x } "},
      {"null payload", [](auto&) { return Framed(R"({"Type":"Pong","Payload":null})"); }, false,
       "Ignoring unknown control message <nil> "},
      {"protocol without a handler",
       [](const std::string& id) { return test::FrameOf(msg::NewTunnel(id, "ftp://web.fake.test", "ftp")); }, false,
       "[client] Not registering tunnel ftp://web.fake.test: no handler for protocol \"ftp\""},
      {"unregistered type", [](auto&) { return Framed(R"({"Type":"ping","Payload":{}})"); }, true,
       "control recovering from failure Unsupported message type ping"},
      {"not JSON", [](auto&) { return Framed("{\"Type\""); }, true, "control recovering from failure "},
      {"wrong field type", [](auto&) { return Framed(R"({"Type":"NewTunnel","Payload":{"Url":7}})"); }, true,
       "control recovering from failure "},
      {"cut mid-frame", [](auto&) { return std::string("\x64\0\0\0\0\0\0\0{\"Type\":\"P", 17); }, true,
       "control recovering from failure Expected to read 100 bytes, but only read 9"},
      {"answer to no request", [](auto&) { return test::FrameOf(msg::NewTunnel("00", "http://x.fake.test", "http")); },
       true, "control recovering from failure Server answered a tunnel request this connection never made: \"00\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    RunModelTest([&](auto ex) -> asio::awaitable<void> {
      auto server = test::FakeServer::Start(ex);
      // Keeps the client's own request pending, so that the only answers it sees are those sent by
      // the test.
      server->Script([](test::FakeScript& s) { s.answerReqTunnel = false; });
      auto config = ConfigFor(server->Addr());
      config.Tunnels = {{"web", TunnelTo("http", "127.0.0.1:8080")}};
      auto rig = StartModel(ex, config);
      auto req = co_await server->NextFrameOf("ReqTunnel");
      std::string reqId = std::get<msg::ReqTunnel>(*req.message).ReqId;

      server->SendRaw(c.bytes(reqId));
      if (c.ends) {
        server->DropControl();  // only matters for the frame cut short
        auto again = co_await server->NextFrameOf("Auth");
        // Connections are numbered from 1, so 2 means exactly one reconnection so far.
        EXPECT_EQ(again.conn, 2);
        // Leaves only the coroutine; the log checks after RunModelTest still run.
        co_return;
      }
      // Messages are handled in order: once this tunnel is up, the one
      // before it has been dealt with, on the same connection.
      server->Send(msg::NewTunnel(reqId, "http://marker.fake.test", "http"));
      co_await rig.ctl->WaitUntil([&] { return !rig.model->GetTunnels().empty(); });
      auto tunnels = rig.model->GetTunnels();
      EXPECT_EQ(tunnels.size(), 1u);
      EXPECT_EQ(tunnels[0].PublicUrl, "http://marker.fake.test");
      // A frame from a connection other than the first would mean that the message had ended it.
      for (const auto& frame : server->Frames()) EXPECT_EQ(frame.conn, 1);
    });
    EXPECT_TRUE(logs.Contains(c.logged));
    EXPECT_EQ(logs.Contains("control recovering"), c.ends);
    // The level must match the outcome too: an error when the connection ends, a warning when the
    // message is passed over.
    EXPECT_TRUE(logs.Contains(c.ends ? log::Level::Error : log::Level::Warning, c.logged));
  }
}

}  // namespace
}  // namespace holvo::client::testing
