/*
 * Accepts TLS connections on a loopback port and plays the server's side of the tunnel protocol on
 * them. acceptLoop gives each connection a Session and runs serve on it, which records every frame
 * it reads and passes decoded ones to answer; replies go out through the session's write queue.
 * Calls from the test share Impl with these coroutines under its mutex, and the arrived signal
 * wakes a test that waits for a change. OpenProxy leaves a pending entry, which serve matches with
 * the next connection whose first frame is RegProxy.
 */
#include "support/fake_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "conn/dial.h"
#include "conn/logged_conn.h"
#include "conn/signal.h"
#include "conn/tls.h"
#include "msg/frame.h"
#include "msg/unpack.h"

namespace holvo::test {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an operation return its error as the first element of a tuple instead of throwing it.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

using ConnReply = asio::experimental::concurrent_channel<void(error_code, conn::ConnPtr)>;

// "http+https" gives {"http", "https"}; a string without '+', an empty one included, comes back as
// a single element. For the last part plus is npos, and substr cuts the huge count at the end of
// the string.
std::vector<std::string> splitProtocols(const std::string& protocols) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = protocols.find('+', start);
    out.push_back(protocols.substr(start, plus - start));
    if (plus == std::string::npos) return out;
    start = plus + 1;
  }
}

std::vector<msg::NewTunnel> defaultTunnels(const msg::ReqTunnel& req) {
  std::vector<msg::NewTunnel> out;
  for (const auto& proto : splitProtocols(req.Protocol)) {
    std::string url = proto == "tcp" ? "tcp://fake.test:" + std::to_string(req.RemotePort)
                                     : proto + "://" + (req.Subdomain.empty() ? req.Category : req.Subdomain) +
                                           ".fake.test";
    out.emplace_back(req.ReqId, url, proto);
  }
  return out;
}

// The 8-byte little-endian length and the body.
std::string framed(const std::string& body) {
  std::string frame(8, '\0');
  auto length = static_cast<std::uint64_t>(body.size());
  // Lowest byte first: a body of 300 bytes (0x012c) starts with 2c 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return frame + body;
}

}  // namespace

std::string FrameOf(const msg::Message& m) { return framed(msg::Pack(m)); }

// One accepted connection. Everything but the reading goes through its
// write queue, so the connection has one writer; all of it on the
// connection's strand.
struct FakeServer::Session : std::enable_shared_from_this<Session> {
  conn::LoggedConnPtr conn;
  // The same number as Frame::conn, set once before serve starts.
  int number = 0;
  std::deque<std::optional<std::string>> queue;  // nullopt: close here
  // True from the moment a writer is spawned until its loop ends; like queue, touched only on the
  // strand and so without a lock.
  bool writing = false;

  // Thread-safe: hands the frame (or the close) to the strand.
  void enqueue(std::optional<std::string> frame) {
    asio::post(conn->GetExecutor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->queue.push_back(std::move(frame));
      // The running writer checks the queue again after each write and will find this frame; a
      // second writer could mix its bytes into the first one's.
      if (self->writing) return;
      // Set before the spawn, not inside the coroutine, so that a frame posted before the writer
      // gets going can't start another.
      self->writing = true;
      asio::co_spawn(self->conn->GetExecutor(), self->writeQueued(), asio::detached);
    });
  }

  // Writes until the queue is empty, then ends; the next enqueue starts a new writer.
  asio::awaitable<void> writeQueued() {
    auto self = shared_from_this();
    while (!queue.empty()) {
      // Moved into a local, which keeps the bytes alive until the write completes.
      auto next = std::move(queue.front());
      queue.pop_front();
      // The close waits its turn: frames queued before it are written first, those behind it are
      // dropped.
      if (!next) {
        conn->Close();
        queue.clear();
        break;
      }
      auto r = co_await conn->Write(asio::buffer(*next));
      if (r.ec) {
        queue.clear();
        break;
      }
    }
    // Nothing suspends between the last look at the queue and this line, so no frame can be queued
    // in between and left without a writer.
    writing = false;
  }
};

// An OpenProxy call that waits for a connection: the record to send on it, and the channel through
// which serve hands the connection back.
struct PendingProxy {
  msg::StartProxy start;
  std::shared_ptr<ConnReply> reply;
};

struct FakeServer::Impl {
  explicit Impl(asio::any_io_executor ex) : executor(ex), acceptor(ex), arrived(ex) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  conn::Signal arrived;  // a frame was recorded

  mutable std::mutex mu;  // guards everything below
  FakeScript script;
  std::vector<Frame> frames;
  // Index of the next frame for NextFrame. Frames are never removed, so Frames() still returns
  // those already consumed.
  std::size_t cursor = 0;
  std::shared_ptr<Session> control;
  // Weak, so that the list lets Stop reach live sessions without keeping finished ones alive.
  std::vector<std::weak_ptr<Session>> sessions;
  // First in, first out: the oldest OpenProxy gets the next proxy connection.
  std::deque<PendingProxy> pending;
  int accepted = 0;
  int clientIds = 0;
  bool silent = false;
  // heldProxies equals heldSessions.size() whenever mu is free; change both under one lock.
  int heldProxies = 0, maxHeldProxies = 0;
  std::vector<std::shared_ptr<Session>> heldSessions;  // the proxy connections Held counts
  // Destroying a socket would close it, and the client would see an end instead of silence.
  std::vector<std::shared_ptr<tcp::socket>> held;  // a silent server's connections
};

FakeServer::FakeServer(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(ex)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
FakeServer::~FakeServer() = default;

const TestCa& FakeServer::Ca() {
  static const TestCa ca("holvo fake tunnel server CA");
  return ca;
}

const std::string& FakeServer::CaFile() {
  static const TempDir dir;
  static const std::string path = dir.Write("fake-server-ca.pem", Ca().CertPem());
  return path;
}

// The listener is open before this returns, so Addr() is valid and a client can connect even if
// the accept loop hasn't run yet. Throws when the TLS context can't be made or the port can't be
// opened.
std::shared_ptr<FakeServer> FakeServer::Start(asio::any_io_executor ex, FakeServerOptions options) {
  static const KeyPair defaultCert = Ca().Issue({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  const KeyPair& cert = options.cert.cert.empty() ? defaultCert : options.cert;
  auto tls = conn::NewServerTlsContext({.certPem = cert.cert, .keyPem = cert.key, .clientCas = options.clientCas});
  if (tls.err) throw std::runtime_error("fake server: " + tls.err.Message());

  // Each way to resume has its own switch: tickets up to TLS 1.2, the tickets TLS 1.3 sends after
  // the handshake, and the server's session cache.
  if (!options.resumption) {
    SSL_CTX* ctx = tls.value->native_handle();
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  std::shared_ptr<FakeServer> server(new FakeServer(ex));
  // tls and silent are set before the accept loop starts and not changed afterwards, so the loop
  // reads them without the lock.
  server->impl_->tls = tls.value;
  server->impl_->silent = options.silent;
  auto& acceptor = server->impl_->acceptor;
  // Port 0 lets the system pick a free port, which Addr() reads back.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(at.protocol());
  acceptor.bind(at);
  acceptor.listen();
  asio::co_spawn(ex, server->acceptLoop(), asio::detached);
  return server;
}

// Asks the open acceptor, so it throws once Stop has closed it; take the address before that.
std::string FakeServer::Addr() const {
  return "127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

// change runs with the mutex held: it must not call methods of this server that lock it, such as
// Accepted or Send, or it deadlocks.
void FakeServer::Script(const std::function<void(FakeScript&)>& change) {
  std::lock_guard lock(impl_->mu);
  change(impl_->script);
}

// Holds the server alive until an accept fails, as it does after Stop closes the acceptor.
asio::awaitable<void> FakeServer::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await impl_->acceptor.async_accept(asio::make_strand(impl_->executor), kUseTuple);
    if (ec) co_return;
    // No Session and no handshake: the connection is only counted and kept.
    if (impl_->silent) {
      {
        std::lock_guard lock(impl_->mu);
        ++impl_->accepted;
        impl_->held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      }
      impl_->arrived.Notify();
      continue;
    }
    auto session = std::make_shared<Session>();
    session->conn = conn::NewServerConn(std::move(socket), "srv", impl_->tls);
    {
      std::lock_guard lock(impl_->mu);
      session->number = ++impl_->accepted;
      impl_->sessions.push_back(session);
    }
    impl_->arrived.Notify();
    asio::co_spawn(session->conn->GetExecutor(), serve(session), asio::detached);
  }
}

void FakeServer::record(Frame frame) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->frames.push_back(std::move(frame));
  }
  impl_->arrived.Notify();
}

// Reads one connection to its end. A frame that doesn't decode is still recorded, with an empty
// type, and gets no answer.
asio::awaitable<void> FakeServer::serve(std::shared_ptr<Session> session) {
  auto self = shared_from_this();
  for (bool first = true;; first = false) {
    auto body = co_await msg::readMsgShared(*session->conn);
    if (body.err) break;
    // The length was read from the wire and matched the body, so this is
    // the frame byte for byte.
    Frame frame{session->number, "", framed(body.value), std::nullopt};
    auto decoded = msg::Unpack(body.value);
    if (!decoded.err && decoded.value) {
      frame.message = *decoded.value;
      frame.type = msg::TypeName(*decoded.value);
    }
    if (frame.type == "Auth") {
      // Before the frame is seen, so that a test that saw it can talk to
      // this connection.
      std::lock_guard lock(impl_->mu);
      impl_->control = session;
    }
    // Copied first, since record takes the frame away.
    std::optional<msg::Message> m = frame.message;
    record(std::move(frame));
    if (!m) continue;

    // Only the very first frame can make this a proxy connection; a later RegProxy goes to answer,
    // which ignores it.
    if (first && std::holds_alternative<msg::RegProxy>(*m)) {
      std::optional<PendingProxy> pending;
      {
        std::lock_guard lock(impl_->mu);
        if (!impl_->pending.empty()) {
          pending = std::move(impl_->pending.front());
          impl_->pending.pop_front();
        }
      }
      // The script is asked only when no OpenProxy is waiting.
      if (!pending) {
        bool hold;
        {
          std::lock_guard lock(impl_->mu);
          hold = !impl_->script.answerRegProxy;
          if (hold) {
            // Incremented inside the comparison, so the peak includes this connection: with 2 held
            // and a peak of 2, both become 3.
            impl_->maxHeldProxies = std::max(impl_->maxHeldProxies, ++impl_->heldProxies);
            impl_->heldSessions.push_back(session);
          }
        }
        if (!hold) break;  // nobody asked for this one
        impl_->arrived.Notify();
        // Held open and unanswered: the next read ends when the client closes.
        auto rest = co_await msg::readMsgShared(*session->conn);
        (void)rest;
        {
          // One that DropHeld closed is no longer counted.
          std::lock_guard lock(impl_->mu);
          auto& held = impl_->heldSessions;
          if (auto it = std::find(held.begin(), held.end(), session); it != held.end()) {
            held.erase(it);
            --impl_->heldProxies;
          }
        }
        impl_->arrived.Notify();
        break;
      }
      // The proxy connection has no other writer yet.
      if (co_await msg::WriteMsg(*session->conn, pending->start)) break;
      // The channel has room for one, so this succeeds even if OpenProxy isn't receiving yet.
      pending->reply->try_send(error_code{}, session->conn);
      co_return;  // the visitor owns it now
    }
    answer(*session, *m);
  }
  // Reached by every break; the return above skips it, so a connection handed to a visitor stays
  // open.
  session->conn->Close();
}

void FakeServer::answer(Session& session, const msg::Message& m) {
  FakeScript script;
  int clientId = 0;
  {
    std::lock_guard lock(impl_->mu);
    // A copy, so that newTunnels runs without the lock and may itself call Script.
    script = impl_->script;
    // Counts every Auth, even one that brings its own ClientId: if the first does, the second gets
    // "fake-client-2".
    if (std::holds_alternative<msg::Auth>(m)) clientId = ++impl_->clientIds;
  }
  if (const auto* auth = std::get_if<msg::Auth>(&m)) {
    if (!script.answerAuth) return;
    std::string id = !auth->ClientId.empty() ? auth->ClientId : "fake-client-" + std::to_string(clientId);
    session.enqueue(FrameOf(msg::AuthResp("2", script.serverVersion, id, script.authError, script.muxToken)));
  } else if (const auto* req = std::get_if<msg::ReqTunnel>(&m)) {
    if (!script.answerReqTunnel) return;
    std::vector<msg::NewTunnel> answers;
    // Wins over newTunnels, and gives one refusal for the whole request even when it names several
    // protocols.
    if (!script.tunnelError.empty()) {
      answers.emplace_back(req->ReqId, "", req->Protocol, script.tunnelError);
    } else {
      answers = script.newTunnels ? script.newTunnels(*req) : defaultTunnels(*req);
    }
    for (const auto& nt : answers) session.enqueue(FrameOf(nt));
  } else if (std::holds_alternative<msg::Ping>(m)) {
    if (script.answerPings) session.enqueue(FrameOf(msg::Pong{}));
  }
}

// Looks before it waits, so frames recorded earlier are returned at once. The lock is released
// before the wait, as record needs it to add a frame.
asio::awaitable<Frame> FakeServer::NextFrame() {
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->cursor < impl_->frames.size()) co_return impl_->frames[impl_->cursor++];
    }
    co_await impl_->arrived.Wait();
  }
}

// The frames it skips are consumed: a later NextFrame won't return them, though Frames() still
// does.
asio::awaitable<Frame> FakeServer::NextFrameOf(std::string_view type) {
  for (;;) {
    Frame frame = co_await NextFrame();
    if (frame.type == type) co_return frame;
  }
}

int FakeServer::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int FakeServer::Held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heldProxies;
}

int FakeServer::MaxHeld() const {
  std::lock_guard lock(impl_->mu);
  return impl_->maxHeldProxies;
}

// done is called without the lock, so it may use Accepted(), Held() and Frames().
asio::awaitable<void> FakeServer::WaitUntil(std::function<bool()> done) {
  while (!done()) co_await impl_->arrived.Wait();
}

std::vector<Frame> FakeServer::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

void FakeServer::Send(const msg::Message& m) { SendRaw(FrameOf(m)); }

// Without a control connection, before the first Auth or after DropControl, the bytes are dropped
// silently.
void FakeServer::SendRaw(std::string bytes) {
  std::shared_ptr<Session> control;
  {
    std::lock_guard lock(impl_->mu);
    control = impl_->control;
  }
  if (control) control->enqueue(std::move(bytes));
}

// Clears control at once, so later sends go nowhere until another Auth, while frames queued
// earlier still go out before the close.
void FakeServer::DropControl() {
  std::shared_ptr<Session> control;
  {
    std::lock_guard lock(impl_->mu);
    control = std::move(impl_->control);
  }
  if (control) control->enqueue(std::nullopt);
}

asio::awaitable<conn::ConnPtr> FakeServer::OpenProxy(std::string url, std::string clientAddr) {
  auto reply = std::make_shared<ConnReply>(impl_->executor, 1);
  {
    // Queued before ReqProxy is sent; otherwise a quick client's RegProxy could find nothing
    // pending and be closed or held.
    std::lock_guard lock(impl_->mu);
    impl_->pending.push_back({msg::StartProxy(std::move(url), std::move(clientAddr)), reply});
  }
  Send(msg::ReqProxy{});
  auto [ec, c] = co_await reply->async_receive(kUseTuple);
  co_return c;
}

// Empties the list and lowers the count in one step, before closing. When serve's read then ends,
// it no longer finds its session and doesn't count it down twice.
void FakeServer::DropHeld() {
  std::vector<std::shared_ptr<Session>> dropped;
  {
    std::lock_guard lock(impl_->mu);
    dropped = std::move(impl_->heldSessions);
    impl_->heldSessions.clear();
    impl_->heldProxies -= static_cast<int>(dropped.size());
  }
  impl_->arrived.Notify();
  for (auto& s : dropped) s->conn->Close();
}

void FakeServer::Stop() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& weak : impl_->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    impl_->control.reset();
  }
  // The acceptor is closed on the executor it runs on, so the port may still be open for a moment
  // after Stop returns.
  asio::post(impl_->executor, [self = shared_from_this()] {
    error_code ignored;
    self->impl_->acceptor.close(ignored);
    std::lock_guard lock(self->impl_->mu);
    for (auto& socket : self->impl_->held) socket->close(ignored);
  });
  for (auto& s : open) s->conn->Close();
}

asio::awaitable<std::string> Converse(conn::ConnPtr c, std::string out, std::size_t want) {
  using namespace asio::experimental::awaitable_operators;
  auto talk = [](conn::ConnPtr c, std::string out, std::size_t want) -> asio::awaitable<std::string> {
    auto write = [&]() -> asio::awaitable<void> {
      if (!out.empty()) co_await c->Write(asio::buffer(out));
    };
    std::string got;
    auto read = [&]() -> asio::awaitable<void> {
      std::vector<char> chunk(64 * 1024);
      // want is a minimum, not a limit: with want 5, a read that brings 20 bytes returns all 20.
      while (want == 0 || got.size() < want) {
        auto r = co_await c->Read(asio::buffer(chunk));
        // Appended before the error is checked, to keep bytes that come together with it.
        got.append(chunk.data(), r.n);
        if (r.ec) break;
      }
    };
    // Both run at once, so a peer that answers while it is still being written to can't block the
    // exchange with full buffers.
    co_await (write() && read());
    co_return got;
  };
  co_return co_await asio::co_spawn(c->GetExecutor(), talk(c, std::move(out), want), asio::use_awaitable);
}

}  // namespace holvo::test
