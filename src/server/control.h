// ControlSession: one client's control connection, from its Auth to its
// end. It answers Auth, each ReqTunnel and each Ping, asks the client for
// proxy connections when the pool needs them, and closes a connection
// that stays silent past the idle bound. It is the connection's only
// writer: messages are queued and written in order on its strand.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "conn/conn.h"
#include "msg/frame.h"
#include "server/context.h"
#include "server/control_link.h"
#include "util/error.h"

namespace holvo::server {

class ControlSession final : public ControlLink, public std::enable_shared_from_this<ControlSession> {
 public:
  ControlSession(std::shared_ptr<ServerContext> ctx, conn::ConnPtr conn);

  // Serves the session after its first message; returns when it has
  // ended. Runs on the connection's strand.
  boost::asio::awaitable<void> Run(msg::Auth auth);

  void RequestProxy() override;
  void Close() override { conn_->Close(); }

 private:
  // The reason to refuse this Auth, if any.
  util::Error refusal(const msg::Auth& auth) const;
  boost::asio::awaitable<void> serve();
  bool refuseUndecodable(const msg::Frame& frame);
  boost::asio::awaitable<void> handle(msg::Message& m);
  // In a cluster: when the id is a client that held its tunnels on
  // another node and comes back here with the same token, what it held.
  boost::asio::awaitable<std::optional<cluster::Attachment>> returnsFromElsewhere(
      const std::string& id, const std::string& tokenDigest);
  // Enters the client in the cluster's directory, if it is not yet.
  boost::asio::awaitable<util::Error> joinDirectory();
  // Claims in the directory what the registry granted; a refused claim
  // is let go here too and answered with the directory's reason.
  boost::asio::awaitable<void> claimInDirectory(std::vector<msg::NewTunnel>& answers,
                                                const msg::ReqTunnel& req);
  void send(msg::Message m);
  void enqueue(msg::Message m);
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> watch();

  std::shared_ptr<ServerContext> ctx_;
  conn::ConnPtr conn_;
  std::shared_ptr<Client> client_;
  std::string tokenDigest_;
  bool inDirectory_ = false;  // the cluster's directory has the client attached here
  AddressCounter::Slot addressSlot_;  // held for the session
  std::atomic<std::int64_t> lastHeard_{0};  // steady clock, nanoseconds
  // On the connection's strand.
  std::deque<msg::Message> queue_;
  bool writing_ = false;
  bool ended_ = false;
  boost::asio::steady_timer watchdog_;
};

}  // namespace holvo::server
