/*
 * Brings a node into the cluster and out of it, and answers lookups from memory without asking
 * etcd. Start registers the node, reads the directory and only then spawns the keep-alive and
 * watch tasks, which are handed the shared state and not this object. Stop ends those tasks before
 * it gives up the node's lease.
 */
#include "cluster/directory.h"

#include "cluster/directory_state.h"
#include "util/format.h"

namespace holvo::cluster {
namespace asio = boost::asio;

Directory::Directory(asio::any_io_executor executor, etcd::Client& etcd, Options options)
    : state_(std::make_shared<State>(std::move(executor), etcd, std::move(options))) {}

Directory::~Directory() {
  // Stop should have been awaited; if not, the tasks end at their next turn.
  state_->stopping = true;
  // stopping is set before these cancels, so a task they wake finds it set already.
  state_->tick.cancel();
  state_->retry.cancel();
  if (state_->watch != nullptr) state_->watch->Cancel();
  // A task may outlive this object, so the handlers are dropped to keep it from calling into an
  // owner that is gone.
  state_->onLost = nullptr;
  state_->onTunnelsChanged = nullptr;
}

void Directory::OnLost(std::function<void(const Lost&)> handler) { state_->onLost = std::move(handler); }

void Directory::OnTunnelsChanged(std::function<void(const std::vector<std::string>&)> handler) {
  state_->onTunnelsChanged = std::move(handler);
}

const Options& Directory::Settings() const { return state_->options; }

asio::awaitable<util::Error> Directory::Start() {
  auto& s = *state_;
  if (s.started) co_return util::Error("the directory is started already");
  // A slash would add a level to the node's key: "a/b" would look like b below a.
  if (s.options.node.empty() || s.options.node.find('/') != std::string::npos)
    co_return util::Error("a node needs a name without '/'");
  // The caller reports a failure: holvod does not start without its cluster.
  if (auto err = co_await RegisterNode(s)) co_return util::Errorf("joining the cluster: %s", err.Message());
  // Read after registering, so that the cache can include this node; the result is passed on to
  // the watch.
  auto read = co_await Reload(s);
  if (read.err) co_return util::Errorf("joining the cluster: reading the directory: %s", read.err.Message());
  s.started = true;
  s.log.info("joined the cluster at %s", s.options.address);
  Spawn(state_, KeepAliveLoop(state_), "keep-alive");
  Spawn(state_, WatchLoop(state_, read.value), "watch");
  co_return util::Error();
}

asio::awaitable<void> Directory::Stop() {
  auto& s = *state_;
  // Awaited first, so no keep-alive task is still using the lease when it is revoked.
  co_await StopTasks(s);
  if (s.started && s.nodeLease != 0) {
    if (auto err = co_await s.etcd.LeaseRevoke(s.nodeLease))
      s.log.debug("leaving the cluster: %s", err.Message());
  }
  s.started = false;
}

void Directory::Detach(const std::string& id) {
  auto it = state_->held.find(id);
  // An unknown or already detached client is left as it is, so a repeated call does not ask for
  // another refresh.
  if (it == state_->held.end() || !it->second.attached) return;
  it->second.attached = false;
  it->second.refreshOnce = true;
}

asio::awaitable<util::Error> Directory::Release(std::string id) {
  auto& s = *state_;
  auto it = s.held.find(id);
  if (it == s.held.end()) co_return util::Error();
  // Copied out before forget is given the entry. Forgetting comes before the wait, so this node
  // lets go of the client even if the revoke fails.
  std::int64_t lease = it->second.lease;
  s.forget(it->second);
  co_return co_await s.etcd.LeaseRevoke(lease);
}

std::optional<Owner> Directory::Lookup(std::string_view url) const {
  return state_->cache.Lookup(url, state_->options.node);
}

std::optional<std::string> Directory::NodeAddress(std::string_view node) const {
  return state_->cache.NodeAddress(node);
}

bool Directory::HasNodeAt(std::string_view address) const { return state_->cache.HasNodeAt(address); }

bool Directory::Reachable() const { return state_->reachable; }

std::optional<Clock::time_point> Directory::ServeUntil(std::string_view id) const {
  auto it = state_->held.find(id);
  if (it == state_->held.end()) return std::nullopt;
  // The time may already have passed, and a detached client still has one while it is in held; the
  // caller compares it with the clock.
  return it->second.until;
}

}  // namespace holvo::cluster
