// TcpMirror: in a cluster, every node listens on the public port of every
// tcp tunnel, so that a tcp visitor (who names no host, only a port) may
// come to any node, as an http visitor may. A node that does not hold the
// tunnel forwards the visitor to the node that does. The mirror reads the
// directory's tcp tunnels every so often and opens (and closes) the
// listeners of those that this node does not hold; when the node comes to
// hold one, the registry takes its listener over.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace holvo::etcd {
class Client;
}

namespace holvo::server {

struct ServerContext;
class TcpListener;

class TcpMirror {
 public:
  // tunnelsPrefix: the directory's key prefix of tunnels; urls follow it.
  TcpMirror(std::string tunnelsPrefix, std::chrono::milliseconds interval)
      : prefix_(std::move(tunnelsPrefix)), interval_(interval) {}

  // Reads and reconciles until Stop; on the etcd client's executor.
  boost::asio::awaitable<void> Run(std::weak_ptr<ServerContext> ctx, etcd::Client& etcd);
  void Stop();

  // The listener this node keeps on port for another node's tunnel, handed
  // over to a tunnel that this node now holds; null when there is none.
  std::shared_ptr<TcpListener> Take(std::uint16_t port);

 private:
  void reconcile(const std::shared_ptr<ServerContext>& ctx,
                 const std::map<std::uint16_t, std::string>& wanted);

  const std::string prefix_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::map<std::uint16_t, std::shared_ptr<TcpListener>> listening_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  bool stopped_ = false;
};

}  // namespace holvo::server
