// Proxy connections: one per visitor, from the server's ReqProxy to the end
// of the join between the server leg and the local service's leg. A
// visitor on a stream of a multiplexed connection is served the same way
// from its StartProxy's equivalent on (serveVisitor).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <utility>

#include "client/deadline.h"
#include "client/model.h"
#include "conn/join.h"
#include "conn/linger.h"
#include "conn/logged_conn.h"
#include "msg/frame.h"
#include "util/format.h"

namespace holvo::client {
namespace asio = boost::asio;

namespace {

// The page for visitors of an http or https tunnel whose local service is
// down: the public URL, then the local address twice, inserted as they are.
constexpr std::string_view kBadGatewayPage =
    "<html>\n"
    "<body style=\"background-color: #97a8b9\">\n"
    "    <div style=\"margin:auto; width:400px;padding: 20px 60px; background-color: #D3D3D3; border: 5px solid "
    "maroon;\">\n"
    "        <h2>Tunnel %s unavailable</h2>\n"
    "        <p>Unable to initiate connection to <strong>%s</strong>. A web server must be running on port "
    "<strong>%s</strong> to complete the tunnel.</p>\n";

// Head lines end in a bare line feed, as our visitors have always seen them.
constexpr std::string_view kBadGatewayHead =
    "HTTP/1.0 502 Bad Gateway\n"
    "Content-Type: text/html\n"
    "Content-Length: %d\n"
    "\n";

std::string badGatewayResponse(const std::string& url, const std::string& localAddr) {
  std::string page = util::Sprintf(kBadGatewayPage, url, localAddr, localAddr);
  return util::Sprintf(kBadGatewayHead, static_cast<std::int64_t>(page.size())) + page;
}

// Closes a connection when the task that owns it ends, however it ends.
struct CloseOnExit {
  conn::ConnPtr c;
  ~CloseOnExit() {
    if (c) c->Close();
  }
};

// Runs its action once: when asked, or else when it goes out of scope.
class RunOnce {
 public:
  explicit RunOnce(std::function<void()> action) : action_(std::move(action)) {}
  ~RunOnce() { Run(); }
  RunOnce(const RunOnce&) = delete;
  RunOnce& operator=(const RunOnce&) = delete;
  void Run() {
    if (action_) std::exchange(action_, nullptr)();
  }

 private:
  std::function<void()> action_;
};

// The local service's leg, or null when it cannot be reached: http and
// https tunnels share the HTTP wrapper, and their visitor gets the 502 page;
// a tcp visitor gets nothing but the close. A task of its own, so that
// what only the dial needs is not kept while the visitor is served.
asio::awaitable<conn::ConnPtr> dialLocal(conn::ConnPtr remote, const mvc::Tunnel& tunnel,
                                         std::chrono::milliseconds linger) {
  auto dialled = co_await conn::Dial(tunnel.LocalAddr, "prv", nullptr);
  if (!dialled.err) co_return dialled.value;
  remote->Warn("Failed to open private leg %s: %v", tunnel.LocalAddr, dialled.err);
  if (tunnel.Protocol->GetName() == "http") {
    std::string response = badGatewayResponse(tunnel.PublicUrl, tunnel.LocalAddr);
    co_await remote->Write(asio::buffer(response));
    co_await conn::Linger(remote, linger);
  }
  co_return nullptr;
}

}  // namespace

asio::awaitable<void> ClientModel::proxy() {
  auto self = shared_from_this();
  // The place requestProxy took for this connection goes back once
  // StartProxy is in, or the connection failed before it.
  RunOnce idle([this] { releaseIdleProxy(); });
  auto dialled = co_await dialServer("pxy");
  if (dialled.err) {
    log::Error("Failed to establish proxy connection: %v", dialled.err);
    co_return;
  }
  conn::ConnPtr remote = dialled.value;
  CloseOnExit closeRemote{remote};

  {
    // The TLS handshake happens on this first write.
    Deadline handshake(remote, timings_.handshakeTimeout);
    auto err = co_await msg::WriteMsg(*remote, msg::RegProxy(ClientId()));
    if (handshake.Expired()) {
      err = util::Errorf("the TLS handshake did not complete within %s",
                         DurationText(timings_.handshakeTimeout));
    }
    if (err) {
      remote->Error("Failed to write RegProxy: %v", err);
      co_return;
    }
  }
  // Only one answer can come here, so the envelope's type is not checked.
  msg::StartProxy start;
  {
    Deadline started(remote, timings_.startProxyTimeout);
    auto err = co_await msg::ReadMsgInto(*remote, start);
    if (started.Expired())
      err = util::Errorf("none came within %s", DurationText(timings_.startProxyTimeout));
    if (err) {
      remote->Error("Server failed to write StartProxy: %v", err);
      co_return;
    }
  }
  idle.Run();
  auto tunnel = findTunnel(start.Url);
  if (!tunnel) {
    remote->Error("Couldn't find tunnel for proxy: %s", start.Url);
    co_return;
  }
  co_await serveVisitor(remote, std::move(start), std::move(*tunnel));
}

asio::awaitable<void> ClientModel::serveVisitor(conn::ConnPtr remote, msg::StartProxy start, mvc::Tunnel tunnel) {
  auto self = shared_from_this();
  CloseOnExit closeRemote{remote};

  auto setupStart = std::chrono::steady_clock::now();
  conn::ConnPtr local = co_await dialLocal(remote, tunnel, timings_.lingerAfter502);
  if (!local) co_return;
  CloseOnExit closeLocal{local};

  metrics_.proxySetupTimer->UpdateSince(setupStart);
  metrics_.connMeter->Mark(1);
  auto here = co_await asio::this_coro::executor;
  updateSoon(here);  // the visitor's bytes don't wait for the dashboard

  auto joinStart = std::chrono::steady_clock::now();
  proto::ProtocolPtr protocol = tunnel.Protocol;
  auto wrapped = protocol->WrapConn(local, mvc::ConnectionContext{std::move(tunnel), std::move(start.ClientAddr)});
  auto [bytesIn, bytesOut] = co_await conn::Join(wrapped, remote);
  metrics_.bytesIn->Update(bytesIn);
  metrics_.bytesOut->Update(bytesOut);
  metrics_.bytesInCount->Inc(bytesIn);
  metrics_.bytesOutCount->Inc(bytesOut);
  metrics_.connTimer->UpdateSince(joinStart);

  updateSoon(here);
}

}  // namespace holvo::client
