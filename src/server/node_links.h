// NodeLinks: the links this node opens to the other nodes of its cluster,
// to forward visitors to the owners of their tunnels. A link carries one
// visitor. A few links per node are kept open ahead of need, through
// their TLS handshakes (which resume earlier sessions), so that a
// forwarded visitor waits for neither; a link idle past the retirement
// age is closed before the owner would close it as idle.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "conn/logged_conn.h"
#include "conn/tls.h"
#include "server/settings.h"
#include "util/error.h"

namespace holvo::server {

class NodeLinks : public std::enable_shared_from_this<NodeLinks> {
 public:
  // executor: where links are dialled when the program runs no
  // connection loops (tests).
  NodeLinks(boost::asio::any_io_executor executor, conn::TlsConfig tls, const Settings& settings);

  // A link to the node at addr ("host:port") that has sent its version
  // and waits for a visitor's header: one kept ready, or a fresh one.
  // Either way the ready ones are topped up. Errors say what was dialled.
  boost::asio::awaitable<util::Result<conn::LoggedConnPtr>> Take(std::string addr);

  // Closes the links kept ready and keeps no more.
  void Close();

  // Links kept ready to addr now.
  std::size_t ReadyCount(const std::string& addr) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    conn::LoggedConnPtr link;
    Clock::time_point since;
  };
  struct Pool {
    std::deque<Waiting> ready;
    std::size_t opening = 0;
  };

  conn::LoggedConnPtr takeReady(const std::string& addr);
  void refill(const std::string& addr);
  boost::asio::awaitable<void> openReady(std::string addr);
  boost::asio::awaitable<util::Result<conn::LoggedConnPtr>> open(std::string addr);
  boost::asio::any_io_executor dialExecutor() const;

  const boost::asio::any_io_executor executor_;
  const conn::TlsConfig tls_;
  const Settings settings_;
  mutable std::mutex mu_;
  std::map<std::string, Pool, std::less<>> pools_;
  bool closed_ = false;
};

}  // namespace holvo::server
