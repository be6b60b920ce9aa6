// MuxHub: one client's multiplexed connections. Each control session that
// is offered them gets a token of its own (in its AuthResp); a
// multiplexed connection is taken only with the token of the client's
// live session, and only as many as that session may have. When the
// session ends, its token stops working and its connections are closed:
// visitors reach a client only through its authenticated session.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mux/session.h"
#include "server/control_link.h"

namespace holvo::server {

class MuxHub {
 public:
  // A new token for this session, replacing any earlier session's (whose
  // connections are closed); most: connections it may have at once.
  std::string Offer(const ControlLink* session, std::size_t most);
  // The session ended: its token is void and its connections close.
  void Withdraw(const ControlLink* session);
  // Takes a multiplexed connection that presented token; false when the
  // token is not the live session's or that session has its fill.
  bool Admit(const std::string& token, const std::shared_ptr<mux::Session>& session);
  void Remove(const mux::Session* session);
  // The live connection with the fewest open streams; null when none.
  std::shared_ptr<mux::Session> Pick() const;

 private:
  void closeAllLocked(std::vector<std::shared_ptr<mux::Session>>& closing);

  mutable std::mutex mu_;
  const ControlLink* owner_ = nullptr;
  std::string tokenDigest_;
  std::size_t most_ = 0;
  std::vector<std::shared_ptr<mux::Session>> sessions_;
};

}  // namespace holvo::server
