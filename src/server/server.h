// Server: a running holvod. Start binds the tunnel port and the http and
// https fronts and serves them on the given executor until Stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conn/tls.h"
#include "server/cluster_config.h"
#include "server/context.h"
#include "server/settings.h"
#include "util/error.h"

namespace holvo::server {

struct ServerConfig {
  std::string tunnelAddr = ":4443";
  std::string httpAddr = ":8080";   // empty: no http front
  std::string httpsAddr = ":8443";  // empty: no https front
  std::string domain = "localhost";
  conn::ServerTlsOptions tls{};
  std::vector<std::string> authTokens{};  // empty: any client is accepted
  Settings settings{};
  ClusterConfig cluster{};
  // Who owns the tunnels that this node does not hold, where no etcd
  // directory says (tests of the links between nodes): a node address or
  // empty.
  std::function<std::string(std::string_view url)> ownerOf{};
};

class Server {
 public:
  // Errors: an address that cannot be parsed or bound, a certificate or
  // key that cannot be loaded.
  static util::Result<std::shared_ptr<Server>> Start(boost::asio::any_io_executor executor,
                                                     const ServerConfig& config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  boost::asio::ip::tcp::endpoint TunnelEndpoint() const { return tunnelEndpoint_; }
  boost::asio::ip::tcp::endpoint HttpEndpoint() const { return httpEndpoint_; }
  boost::asio::ip::tcp::endpoint HttpsEndpoint() const { return httpsEndpoint_; }
  // Where the other nodes of the cluster link to this one; unset without.
  boost::asio::ip::tcp::endpoint NodeEndpoint() const { return nodeEndpoint_; }
  const std::shared_ptr<ServerContext>& Context() const { return ctx_; }

  // In a cluster: registers the node in the cluster's directory and
  // reads the directory; only then are clients and visitors accepted.
  // Errors: etcd cannot be reached, or another live node has this one's
  // address.
  boost::asio::awaitable<util::Error> JoinCluster();
  // Takes the node out of the directory (its clients keep their leases
  // for the grace, for their return to another node).
  boost::asio::awaitable<void> LeaveCluster();

  // Stops accepting on every port, tcp tunnels' included; connections in
  // progress end on their own.
  void Stop();

 private:
  using Acceptor = boost::asio::ip::tcp::acceptor;

  explicit Server(boost::asio::any_io_executor executor);
  void acceptTunnelConnections(std::shared_ptr<Acceptor> acceptor);
  void acceptVisitors(std::shared_ptr<Acceptor> acceptor, std::string protocol);
  util::Error startNodeLinks(const ServerConfig& config);
  void makeClusterNode(const ServerConfig& config);
  void startAccepting();
  void startSweeping();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<ServerContext> ctx_;
  std::vector<std::shared_ptr<Acceptor>> acceptors_;
  boost::asio::ip::tcp::endpoint tunnelEndpoint_, httpEndpoint_, httpsEndpoint_, nodeEndpoint_;
  std::shared_ptr<boost::asio::steady_timer> sweep_;
  // Accept loops that wait for the node to join its cluster.
  std::vector<std::function<void()>> starters_;
};

}  // namespace holvo::server
