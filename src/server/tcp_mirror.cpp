#include "server/tcp_mirror.h"

#include <boost/asio/post.hpp>
#include <charconv>

#include "log/logger.h"
#include "server/context.h"
#include "server/tcp_listener.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// The port of "tcp://host:port"; 0 when url is no tcp tunnel's.
std::uint16_t portOf(std::string_view url) {
  if (!url.starts_with("tcp://")) return 0;
  std::size_t colon = url.rfind(':');
  std::uint16_t port = 0;
  auto digits = url.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() ? port : 0;
}

}  // namespace

TcpMirror::TcpMirror(asio::any_io_executor executor, std::chrono::milliseconds retryDelay)
    : retry_(std::move(executor)), retryDelay_(retryDelay) {}

void TcpMirror::Update(const std::shared_ptr<ServerContext>& ctx, const std::vector<std::string>& urls) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  for (const auto& url : urls) {
    if (portOf(url) == 0) continue;
    if (reconcileLocked(ctx, url)) {
      unbound_.insert(url);
    } else {
      unbound_.erase(url);
    }
  }
  if (!unbound_.empty()) retryLater(ctx);
}

void TcpMirror::Recheck(std::shared_ptr<ServerContext> ctx, std::string url) {
  asio::post(retry_.get_executor(), [weak = weak_from_this(), ctx = std::move(ctx), url = std::move(url)] {
    if (auto self = weak.lock()) self->Update(ctx, {url});
  });
}

bool TcpMirror::reconcileLocked(const std::shared_ptr<ServerContext>& ctx, const std::string& url) {
  std::uint16_t port = portOf(url);
  auto at = listening_.find(port);
  if (at != listening_.end() && at->second.url != url) {
    closeLocked(port);
    at = listening_.end();
  }
  std::optional<cluster::Owner> owner = ctx->cluster->Owner(url);
  // Gone, or held here by the registry (which has its own listener).
  if (!owner || ctx->registry.Lookup(url)) {
    if (at != listening_.end()) closeLocked(port);
    return false;
  }
  // Its client came here: the listener stays for the registry to take
  // when the client asks for the tunnel again.
  if (owner->local) return false;
  // Its node left: nobody serves the tunnel until its client comes back to
  // a node that does.
  if (owner->address.empty()) {
    if (at != listening_.end()) closeLocked(port);
    return false;
  }
  if (at != listening_.end()) return false;
  auto opened = TcpListener::Open(ctx, port);
  if (opened.err) {
    // Most often the listener of a tunnel this node just let go, not
    // closed yet.
    log::Debug("Could not listen for %s yet: %s", url, opened.err.Message());
    return true;
  }
  opened.value->Start(ctx, url);
  listening_.emplace(port, Mirrored{url, std::move(opened.value)});
  log::Info("Listening for %s, a tunnel of another node", url);
  return false;
}

void TcpMirror::closeLocked(std::uint16_t port) {
  auto at = listening_.find(port);
  if (at == listening_.end()) return;
  log::Info("No longer listening for %s", at->second.url);
  at->second.listener->Close();
  listening_.erase(at);
}

void TcpMirror::retryLater(const std::shared_ptr<ServerContext>& ctx) {
  if (retrying_) return;
  retrying_ = true;
  retry_.expires_after(retryDelay_);
  retry_.async_wait([this, weak = std::weak_ptr<ServerContext>(ctx)](boost::system::error_code ec) {
    auto ctx = weak.lock();
    if (ec || !ctx) return;
    std::vector<std::string> urls;
    {
      std::lock_guard lock(mu_);
      retrying_ = false;
      urls.assign(unbound_.begin(), unbound_.end());
    }
    Update(ctx, urls);
  });
}

std::shared_ptr<TcpListener> TcpMirror::Take(std::uint16_t port) {
  std::lock_guard lock(mu_);
  auto it = listening_.find(port);
  if (it == listening_.end()) return nullptr;
  auto listener = std::move(it->second.listener);
  listening_.erase(it);
  return listener;
}

bool TcpMirror::Listens(std::uint16_t port) {
  std::lock_guard lock(mu_);
  return listening_.contains(port);
}

void TcpMirror::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& [port, mirrored] : listening_) mirrored.listener->Close();
  listening_.clear();
  unbound_.clear();
  asio::post(retry_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->retry_.cancel();
  });
}

}  // namespace holvo::server
