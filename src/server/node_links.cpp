#include "server/node_links.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/dial.h"
#include "log/logger.h"
#include "server/deadline.h"
#include "server/node_header.h"
#include "util/format.h"
#include "util/runtime.h"

namespace holvo::server {
namespace asio = boost::asio;

NodeLinks::NodeLinks(asio::any_io_executor executor, conn::TlsConfig tls, const Settings& settings)
    : executor_(std::move(executor)), tls_(std::move(tls)), settings_(settings) {}

asio::any_io_executor NodeLinks::dialExecutor() const {
  // A link is joined with its visitor on the link's loop, as a proxy
  // connection is: links are spread over the loops as visitors are.
  return util::ConnectionLoopExecutors().empty() ? executor_ : util::ConnectionExecutor();
}

asio::awaitable<util::Result<conn::LoggedConnPtr>> NodeLinks::open(std::string addr) {
  using Out = util::Result<conn::LoggedConnPtr>;
  Out dialled = co_await conn::Dial(addr, "node", &tls_, settings_.nodeDialTimeout);
  if (dialled.err) co_return Out{nullptr, util::Errorf("link to node %s: %s", addr, dialled.err.Message())};
  conn::ConnPtr link = dialled.value;
  // The version byte carries the TLS handshake with it.
  Deadline deadline(link, settings_.nodeDialTimeout);
  const char version = static_cast<char>(kNodeLinkVersion);
  conn::IoResult r = co_await link->Write(asio::buffer(&version, 1));
  if (r.ec) {
    link->Close();
    co_return Out{nullptr, util::Errorf("link to node %s: %s", addr, r.ec.message())};
  }
  co_return dialled;
}

conn::LoggedConnPtr NodeLinks::takeReady(const std::string& addr) {
  const auto retireAfter = settings_.nodeLinkIdleTimeout / 2;
  std::lock_guard lock(mu_);
  auto it = pools_.find(addr);
  if (it == pools_.end()) return nullptr;
  auto& ready = it->second.ready;
  while (!ready.empty()) {
    Waiting oldest = std::move(ready.front());
    ready.pop_front();
    if (Clock::now() - oldest.since < retireAfter) return oldest.link;
    oldest.link->Close();
  }
  return nullptr;
}

void NodeLinks::refill(const std::string& addr) {
  std::size_t more = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    Pool& pool = pools_[addr];
    std::size_t have = pool.ready.size() + pool.opening;
    more = settings_.nodeLinkPoolDepth > have ? settings_.nodeLinkPoolDepth - have : 0;
    pool.opening += more;
  }
  for (std::size_t i = 0; i < more; ++i) {
    asio::co_spawn(asio::make_strand(dialExecutor()), openReady(addr),
                   [self = shared_from_this()](std::exception_ptr crash) {
                     if (crash) log::Error("Opening a link to another node crashed");
                   });
  }
}

asio::awaitable<void> NodeLinks::openReady(std::string addr) {
  util::Result<conn::LoggedConnPtr> opened = co_await open(addr);
  if (opened.err) log::Debug("Could not open a spare %s", opened.err.Message());
  std::lock_guard lock(mu_);
  if (closed_) {
    if (opened.value) opened.value->Close();
    co_return;
  }
  Pool& pool = pools_[addr];
  --pool.opening;
  if (opened.value) pool.ready.push_back({std::move(opened.value), Clock::now()});
}

asio::awaitable<util::Result<conn::LoggedConnPtr>> NodeLinks::Take(std::string addr) {
  conn::LoggedConnPtr ready = takeReady(addr);
  refill(addr);
  if (ready) co_return util::Result<conn::LoggedConnPtr>{std::move(ready), {}};
  co_return co_await asio::co_spawn(asio::make_strand(dialExecutor()), open(std::move(addr)),
                                    asio::use_awaitable);
}

void NodeLinks::Close() {
  std::map<std::string, Pool, std::less<>> pools;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pools.swap(pools_);
  }
  for (auto& [addr, pool] : pools) {
    for (Waiting& waiting : pool.ready) waiting.link->Close();
  }
}

std::size_t NodeLinks::ReadyCount(const std::string& addr) const {
  std::lock_guard lock(mu_);
  auto it = pools_.find(addr);
  return it == pools_.end() ? 0 : it->second.ready.size();
}

}  // namespace holvo::server
