// The TLS of the links between the nodes of a cluster: mutual, with the
// node's certificate on both sides and the cluster's CA as the only root,
// so that a peer without a certificate of the cluster is refused whichever
// side it takes.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "conn/tls.h"
#include "server/cluster_config.h"
#include "util/error.h"

namespace holvo::server {

struct NodeTls {
  std::shared_ptr<boost::asio::ssl::context> server;  // for links that other nodes open
  conn::TlsConfig client;                             // for links this node opens
};

// Errors name the file that could not be read or does not fit.
util::Result<NodeTls> LoadNodeTls(const ClusterConfig& config);

}  // namespace holvo::server
