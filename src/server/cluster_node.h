// ClusterNode: holvod as one node of a cluster. Its clients, and the names
// their tunnels hold, are kept in the cluster's directory in etcd, beside
// the registry that serves them here; the directory also says which node
// owns a tunnel that this one does not hold.
//
// The directory lives on a strand of its own; the coroutines below hop
// there and back, so any strand may await them. The lookups read its
// cache from any thread, without a hop: every forwarded visitor makes one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/directory.h"
#include "etcd/client.h"
#include "util/error.h"

namespace holvo::server {

class ClusterNode {
 public:
  // Nothing is asked of etcd before Start.
  ClusterNode(boost::asio::any_io_executor executor, etcd::Options etcd, cluster::Options options);
  ~ClusterNode();
  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

  // Registers the node and fills the cache; onLost runs on the
  // directory's strand for each client or tunnel this node must stop
  // serving, onTunnelsChanged with the tunnels that came, went or moved
  // (see Directory::OnTunnelsChanged).
  boost::asio::awaitable<util::Error> Start(
      std::function<void(const cluster::Lost&)> onLost,
      std::function<void(const std::vector<std::string>&)> onTunnelsChanged = nullptr);
  boost::asio::awaitable<void> Stop();

  boost::asio::awaitable<util::Result<cluster::Attachment>> Attach(std::string id, std::string tokenDigest);
  void Detach(std::string id);
  boost::asio::awaitable<util::Error> Release(std::string id);
  boost::asio::awaitable<util::Error> Claim(std::string id, std::string url, std::string protocol,
                                            std::string authDigest, std::string request);
  boost::asio::awaitable<util::Error> Unclaim(std::string id, std::string url);

  // Whether the directory has url as the tunnel of client id, on this node.
  bool Holds(std::string_view url, std::string_view id) const;

  // Where url stands in the directory's cache; nothing when it is unknown.
  std::optional<cluster::Owner> Owner(std::string_view url) const;

  // The address of the node that owns url when another node does; empty
  // when this node does, or none.
  std::string OwnerAddress(std::string_view url) const;
  // Whether a node of the cluster is reached at address ("host:port").
  bool HasNodeAt(std::string_view address) const;

  const cluster::Options& Settings() const { return options_; }
  const boost::asio::strand<boost::asio::any_io_executor>& Strand() const { return strand_; }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const cluster::Options options_;
  std::unique_ptr<etcd::Client> etcd_;
  std::unique_ptr<cluster::Directory> directory_;
};

}  // namespace holvo::server
