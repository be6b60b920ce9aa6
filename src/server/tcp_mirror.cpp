#include "server/tcp_mirror.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "etcd/client.h"
#include "log/logger.h"
#include "server/context.h"
#include "server/tcp_listener.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// The port of "tcp://host:port"; 0 when there is none.
std::uint16_t portOf(std::string_view url) {
  std::size_t colon = url.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::uint16_t port = 0;
  auto digits = url.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() ? port : 0;
}

}  // namespace

asio::awaitable<void> TcpMirror::Run(std::weak_ptr<ServerContext> weak, etcd::Client& etcd) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) co_return;
    timer_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  }
  const std::string tcpPrefix = prefix_ + "tcp://";
  for (;;) {
    auto read = co_await etcd.Get(etcd::Range{tcpPrefix, true});
    auto ctx = weak.lock();
    if (!ctx) co_return;
    if (read.err) {
      // What was read last stands while etcd is out of reach.
      log::Debug("Reading the cluster's tcp tunnels: %s", read.err.Message());
    } else {
      std::map<std::uint16_t, std::string> wanted;
      for (const etcd::KeyValue& kv : read.value.kvs) {
        std::string url = kv.key.substr(prefix_.size());
        if (std::uint16_t port = portOf(url)) wanted.emplace(port, std::move(url));
      }
      reconcile(ctx, wanted);
    }
    ctx.reset();
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
      timer = timer_;
      timer->expires_after(interval_);
    }
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

void TcpMirror::reconcile(const std::shared_ptr<ServerContext>& ctx,
                          const std::map<std::uint16_t, std::string>& wanted) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  for (auto it = listening_.begin(); it != listening_.end();) {
    auto w = wanted.find(it->first);
    if (w == wanted.end() || ctx->registry.Lookup(w->second)) {
      it->second->Close();
      it = listening_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [port, url] : wanted) {
    if (listening_.contains(port) || ctx->registry.Lookup(url)) continue;
    // Not before this node's copy of the directory knows whom to forward
    // the visitors to (its watch may trail this read).
    if (ctx->OwnerOf(url).empty()) continue;
    auto opened = TcpListener::Open(ctx, port);
    if (opened.err) {
      // Most often the listener of a tunnel this node just let go, not
      // closed yet: the next round tries again.
      log::Debug("Could not listen for %s yet: %s", url, opened.err.Message());
      continue;
    }
    opened.value->Start(ctx, url);
    listening_.emplace(port, std::move(opened.value));
    log::Info("Listening for %s, a tunnel of another node", url);
  }
}

std::shared_ptr<TcpListener> TcpMirror::Take(std::uint16_t port) {
  std::lock_guard lock(mu_);
  auto it = listening_.find(port);
  if (it == listening_.end()) return nullptr;
  auto listener = std::move(it->second);
  listening_.erase(it);
  return listener;
}

void TcpMirror::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& [port, listener] : listening_) listener->Close();
  listening_.clear();
  if (timer_) asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
}

}  // namespace holvo::server
