// ClusterConfig: how one holvod joins a cluster of nodes that share their
// tunnels through etcd. Without endpoints holvod is a single node.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cluster/directory.h"

#include "util/error.h"

namespace holvo::server {

struct ClusterConfig {
  std::vector<std::string> endpoints{};  // etcd's client URLs; empty: a single node
  // Where other nodes reach this one ("host:port"), and where it listens
  // for their links.
  std::string nodeAddr{};
  // The node's certificate and key (PEM files), for its links both ways,
  // and the cluster's CA, which must have issued every node's.
  std::string certFile{}, keyFile{}, caFile{};
  // How long a dead node keeps its place, and how often the leases are
  // kept alive (tests shrink them).
  std::chrono::seconds nodeTtl = cluster::kNodeTtl;
  std::chrono::milliseconds keepAliveInterval = cluster::kKeepAliveInterval;
  // The node listens on the ports of the other nodes' tcp tunnels as the
  // directory tells of them; a port it could not bind yet (most often that
  // of a tunnel it just let go, its listener not closed yet) is tried
  // again after this long.
  std::chrono::milliseconds tcpPortRetry{250};

  bool Enabled() const { return !endpoints.empty(); }
};

// An etcd client URL: http://host:port.
util::Error CheckEtcdEndpoint(const std::string& url);
// A node address must name a host: the other nodes dial it.
util::Error CheckNodeAddress(const std::string& addr);
// What a cluster needs besides its endpoints, or the option missing.
util::Error CheckClusterConfig(const ClusterConfig& config);

}  // namespace holvo::server
