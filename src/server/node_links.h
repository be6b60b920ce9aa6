// NodeLinks: the links this node opens to the other nodes of its cluster,
// to forward visitors to the owners of their tunnels. A link is one
// mutual-TLS connection that carries many visitors, each on a stream of
// its own (the multiplexing holvo and holvod use), so a forwarded visitor
// waits for no TCP or TLS handshake once a link is up. Up to one link per
// node on each connection loop, opened when a visitor on that loop first
// needs it and again after one fails: a visitor joins its stream on the
// loop it arrived on, with no hop between threads. Each link is pinged,
// and closed when its node stops answering, which resets its visitors'
// streams.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "conn/tls.h"
#include "mux/session.h"
#include "mux/stream_conn.h"
#include "server/settings.h"
#include "util/error.h"

namespace holvo::server {

// The windows and the stream cap of a link, on both of its ends.
mux::Windows NodeLinkWindows(const Settings& settings);

class NodeLinks : public std::enable_shared_from_this<NodeLinks> {
 public:
  // executor: where links run when the program runs no connection loops
  // (tests).
  NodeLinks(boost::asio::any_io_executor executor, conn::TlsConfig tls, const Settings& settings);

  // A stream for one visitor to the node at addr ("host:port"), answered
  // by that node; early goes out with the request. On the link on the
  // visitor's loop (near) when there is one, else on the least busy link
  // that is up, or on one opened now. Errors say what was dialled.
  boost::asio::awaitable<util::Result<mux::StreamConnPtr>> Open(std::string addr, mux::Headers headers,
                                                                std::string early,
                                                                boost::asio::any_io_executor near);

  // Closes the links to the nodes for which member is false.
  void CloseLinksUnless(const std::function<bool(std::string_view addr)>& member);
  // Closes every link and opens no more.
  void Close();

  // Links up to addr now.
  std::size_t LinkCount(const std::string& addr) const;

 private:
  // One link's place: its loop, and the link while it is up. The link is
  // guarded by mu_; dialling and its wake-up belong to the loop.
  struct Slot {
    explicit Slot(boost::asio::any_io_executor loop) : loop(loop), dialled(loop) {}
    boost::asio::any_io_executor loop;
    std::shared_ptr<mux::Session> session;
    bool dialling = false;
    util::Error lastFailure;
    boost::asio::steady_timer dialled;
  };
  using Slots = std::vector<std::shared_ptr<Slot>>;

  std::shared_ptr<Slot> pick(const std::string& addr, const boost::asio::any_io_executor& near);
  boost::asio::awaitable<util::Result<std::shared_ptr<mux::Session>>> linkOn(std::string addr,
                                                                             std::shared_ptr<Slot> slot);
  boost::asio::awaitable<util::Result<std::shared_ptr<mux::Session>>> dial(std::string addr);
  boost::asio::awaitable<void> run(std::string addr, std::shared_ptr<Slot> slot,
                                   std::shared_ptr<mux::Session> session);
  std::vector<boost::asio::any_io_executor> slotLoops() const;

  const boost::asio::any_io_executor executor_;
  const conn::TlsConfig tls_;
  const Settings settings_;
  mutable std::mutex mu_;
  std::map<std::string, Slots, std::less<>> peers_;
  bool closed_ = false;
};

}  // namespace holvo::server
