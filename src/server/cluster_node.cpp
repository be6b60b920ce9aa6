/*
 * Keeps a cluster directory and its etcd client on one strand and lets code on other strands use
 * them. Calls that change the directory run there through onStrand, which suspends the caller
 * until the result is back; Detach only posts its work. The lookups skip the strand and read the
 * directory on the calling thread.
 */
#include "server/cluster_node.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// Runs body on the strand and hands its result back to the caller's.
template <class F>
auto onStrand(asio::strand<asio::any_io_executor>& strand, F body) {
  return asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace

// Members are built in the order of their declaration: the strand first, then the client that uses
// it, then the directory that refers to the client. Destruction runs in reverse, so the directory
// goes before its client. options_ copies the options before the last initializer moves them.
ClusterNode::ClusterNode(asio::any_io_executor executor, etcd::Options etcd, cluster::Options options)
    : strand_(asio::make_strand(executor)),
      options_(options),
      etcd_(std::make_unique<etcd::Client>(strand_, std::move(etcd))),
      directory_(std::make_unique<cluster::Directory>(strand_, *etcd_, std::move(options))) {}

ClusterNode::~ClusterNode() = default;

asio::awaitable<util::Error> ClusterNode::Start(
    std::function<void(const cluster::Lost&)> onLost,
    std::function<void(const std::vector<std::string>&)> onTunnelsChanged) {
  // Capturing by reference works because this coroutine's frame, which holds the parameters, stays
  // suspended until the body ends. The callbacks are set first, so they are in place when the
  // directory starts.
  co_return co_await onStrand(strand_, [&]() -> asio::awaitable<util::Error> {
    directory_->OnLost(std::move(onLost));
    directory_->OnTunnelsChanged(std::move(onTunnelsChanged));
    co_return co_await directory_->Start();
  });
}

asio::awaitable<void> ClusterNode::Stop() {
  co_await onStrand(strand_, [this]() -> asio::awaitable<void> { co_await directory_->Stop(); });
}

asio::awaitable<util::Result<cluster::Attachment>> ClusterNode::Attach(std::string id,
                                                                       std::string tokenDigest) {
  co_return co_await onStrand(strand_, [&]() -> asio::awaitable<util::Result<cluster::Attachment>> {
    co_return co_await directory_->Attach(std::move(id), std::move(tokenDigest));
  });
}

void ClusterNode::Detach(std::string id) {
  // Nobody waits for this, so the handler owns its id: the parameter is gone when it runs. It
  // holds a plain this, so the node must outlive it.
  asio::post(strand_, [this, id = std::move(id)] { directory_->Detach(id); });
}

asio::awaitable<util::Error> ClusterNode::Release(std::string id) {
  co_return co_await onStrand(strand_, [&]() -> asio::awaitable<util::Error> {
    co_return co_await directory_->Release(std::move(id));
  });
}

asio::awaitable<util::Error> ClusterNode::Claim(std::string id, std::string url, std::string protocol,
                                                std::string authDigest, std::string request) {
  co_return co_await onStrand(strand_, [&]() -> asio::awaitable<util::Error> {
    co_return co_await directory_->Claim(std::move(id), std::move(url), std::move(protocol),
                                         std::move(authDigest), std::move(request));
  });
}

asio::awaitable<util::Error> ClusterNode::Unclaim(std::string id, std::string url) {
  co_return co_await onStrand(strand_, [&]() -> asio::awaitable<util::Error> {
    co_return co_await directory_->Unclaim(std::move(id), std::move(url));
  });
}

bool ClusterNode::Holds(std::string_view url, std::string_view id) const {
  std::optional<cluster::Owner> owner = directory_->Lookup(url);
  // The owner's client is compared with ClientKey(id), not with the id itself. A control session
  // relies on this after a failed Claim to decide whether the tunnel stays.
  return owner && owner->local && owner->client == cluster::ClientKey(id);
}

std::optional<cluster::Owner> ClusterNode::Owner(std::string_view url) const {
  return directory_->Lookup(url);
}

std::string ClusterNode::OwnerAddress(std::string_view url) const {
  std::optional<cluster::Owner> owner = directory_->Lookup(url);
  // An unknown url and one owned here both give an empty string; Owner tells them apart.
  return owner && !owner->local ? owner->address : std::string();
}

bool ClusterNode::HasNodeAt(std::string_view address) const { return directory_->HasNodeAt(address); }

}  // namespace holvo::server
