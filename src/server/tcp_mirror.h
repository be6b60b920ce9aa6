// TcpMirror: in a cluster, every node listens on the public port of every
// tcp tunnel, so that a tcp visitor (who names no host, only a port) may
// come to any node, as an http visitor may. A node that does not hold the
// tunnel forwards the visitor to the node that does. The mirror follows
// the directory's change feed: it opens the listener of another node's
// tunnel once the cache knows where that node is, and closes it when the
// tunnel goes or its node leaves; when this node comes to hold the
// tunnel, the registry takes the listener over.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace holvo::server {

struct ServerContext;
class TcpListener;

class TcpMirror : public std::enable_shared_from_this<TcpMirror> {
 public:
  // executor: the directory's, where Update runs. retryDelay: how long
  // before a port that could not be bound is tried again.
  TcpMirror(boost::asio::any_io_executor executor, std::chrono::milliseconds retryDelay);

  // On the directory's executor: the tunnels among urls that changed, each
  // looked up again and listened for, or not, as it stands now.
  void Update(const std::shared_ptr<ServerContext>& ctx, const std::vector<std::string>& urls);
  // From any thread: url looked up again on the directory's executor, as
  // when this node let go of a listener it had taken for a client whose
  // claim the directory refused.
  void Recheck(std::shared_ptr<ServerContext> ctx, std::string url);
  void Stop();

  // The listener this node keeps on port for another node's tunnel, handed
  // over to a tunnel that this node now holds; null when there is none.
  std::shared_ptr<TcpListener> Take(std::uint16_t port);
  // Whether this node listens on port for another node's tunnel.
  bool Listens(std::uint16_t port);

 private:
  struct Mirrored {
    std::string url;
    std::shared_ptr<TcpListener> listener;
  };

  // Under mu_: whether url is still to be bound (it is wanted, its port is
  // not free yet).
  bool reconcileLocked(const std::shared_ptr<ServerContext>& ctx, const std::string& url);
  void closeLocked(std::uint16_t port);
  void retryLater(const std::shared_ptr<ServerContext>& ctx);

  boost::asio::steady_timer retry_;
  const std::chrono::milliseconds retryDelay_;
  std::mutex mu_;
  std::map<std::uint16_t, Mirrored> listening_;
  std::set<std::string> unbound_;  // wanted, but their ports were busy
  bool retrying_ = false;
  bool stopped_ = false;
};

}  // namespace holvo::server
