/*
 * Holds the owner, its token's digest, its limit and its connections under one mutex, so that
 * Offer and Withdraw change all four in one step and Admit judges against a matching set. The
 * token itself is not kept, only its digest. Connections that Offer or Withdraw drop are closed
 * after the lock is released.
 */
#include "server/mux_hub.h"

#include <algorithm>

#include "server/secret.h"

namespace holvo::server {

void MuxHub::closeAllLocked(std::vector<std::shared_ptr<mux::Session>>& closing) {
  closing.swap(sessions_);
  sessions_.clear();
}

std::string MuxHub::Offer(const ControlLink* session, std::size_t most) {
  std::string token = NewClientId();
  std::vector<std::shared_ptr<mux::Session>> closing;
  {
    std::lock_guard lock(mu_);
    owner_ = session;
    tokenDigest_ = Digest(token);
    most_ = most;
    closeAllLocked(closing);
  }
  for (auto& s : closing) s->Close();
  return token;
}

void MuxHub::Withdraw(const ControlLink* session) {
  std::vector<std::shared_ptr<mux::Session>> closing;
  {
    std::lock_guard lock(mu_);
    // A replaced session may withdraw late; the newer owner's token and connections must survive
    // that.
    if (owner_ != session) return;
    owner_ = nullptr;
    tokenDigest_.clear();
    most_ = 0;
    closeAllLocked(closing);
  }
  for (auto& s : closing) s->Close();
}

bool MuxHub::Admit(const std::string& token, const std::shared_ptr<mux::Session>& session) {
  std::string presented = Digest(token);
  std::lock_guard lock(mu_);
  if (!owner_ || !SameDigest(tokenDigest_, presented)) return false;
  // Ended sessions free their places first: with most_ at 2 and one of two ended, the newcomer is
  // taken.
  std::erase_if(sessions_, [](const auto& s) { return s->Ended(); });
  if (sessions_.size() >= most_) return false;
  sessions_.push_back(session);
  return true;
}

void MuxHub::Remove(const mux::Session* session) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [session](const auto& s) { return s.get() == session; });
}

std::shared_ptr<mux::Session> MuxHub::Pick() const {
  std::lock_guard lock(mu_);
  std::shared_ptr<mux::Session> best;
  for (const auto& s : sessions_) {
    if (s->Ended()) continue;
    if (!best || s->OpenStreams() < best->OpenStreams()) best = s;
  }
  return best;
}

}  // namespace holvo::server
