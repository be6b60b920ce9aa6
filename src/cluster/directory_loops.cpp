// The directory's two background tasks: the keep-alives of the node's lease
// and of its clients', and the watch that keeps the cache current.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cluster/directory_state.h"

namespace holvo::cluster {
namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Waits on a timer that Stop cancels; false once the directory stops.
asio::awaitable<bool> pause(DirectoryState& state, asio::steady_timer& timer,
                            std::chrono::milliseconds delay) {
  if (state.stopping) co_return false;
  timer.expires_after(delay);
  co_await timer.async_wait(kAwait);
  co_return !state.stopping;
}

// One keep-alive of a lease; the time it was sent plus the TTL granted,
// or an error.
asio::awaitable<util::Result<Clock::time_point>> keepAlive(DirectoryState& state, std::int64_t lease) {
  auto sent = Clock::now();
  auto ttl = co_await state.etcd.LeaseKeepAlive(lease);
  if (ttl.err) co_return util::Result<Clock::time_point>{{}, ttl.err};
  // Counted from when it was sent: etcd counts from when it received it.
  co_return util::Result<Clock::time_point>{sent + ttl.value, {}};
}

// Forgets the directory's watch when it goes out of scope.
struct WatchInUse {
  explicit WatchInUse(DirectoryState& s) : state(s) {}
  WatchInUse(const WatchInUse&) = delete;
  WatchInUse& operator=(const WatchInUse&) = delete;
  ~WatchInUse() { state.watch = nullptr; }
  DirectoryState& state;
};

asio::awaitable<void> keepNodeAlive(DirectoryState& state) {
  auto kept = co_await keepAlive(state, state.nodeLease);
  if (kept.err && kept.err.Message() == "lease not found") {
    // etcd answered, but the lease had ended (a long outage): the node
    // joins again under a new one.
    state.log.warn("the node's lease had ended: registering again");
    kept.err = co_await RegisterNode(state);
    if (!kept.err) kept.value = state.nodeUntil;
  }
  state.setReachable(!kept.err, kept.err);
  if (!kept.err) state.nodeUntil = kept.value;
}

asio::awaitable<void> keepClientsAlive(DirectoryState& state) {
  // A client's lease is refreshed when a third of its TTL has gone: the
  // node's lease, far shorter, sets the pace of the rounds, and a node
  // with many clients should not ask for each of them at every round.
  auto now = Clock::now();
  auto due = std::chrono::duration_cast<Clock::duration>(state.options.clientTtl) * 2 / 3;
  std::vector<std::pair<std::string, std::int64_t>> leases;
  for (auto& [id, h] : state.held) {
    if (h.refreshOnce || (h.attached && h.until - now <= due)) leases.emplace_back(id, h.lease);
    h.refreshOnce = false;
  }
  for (const auto& [id, lease] : leases) {
    auto kept = co_await keepAlive(state, lease);
    auto it = state.held.find(id);
    if (it == state.held.end()) continue;  // lost or released meanwhile
    if (!kept.err) {
      it->second.until = kept.value;
    } else if (kept.err.Message() == "lease not found") {
      state.lose(id, "", "its lease ended");
    } else {
      state.setReachable(false, kept.err);
      co_return;  // the rest would wait for the same member
    }
  }
}

// What this node may no longer serve because its lease would have ended
// by now, whether or not etcd could say so.
void expire(DirectoryState& state) {
  auto now = Clock::now();
  std::vector<std::string> expired;
  for (const auto& [id, h] : state.held) {
    if (now >= h.until) expired.push_back(id);
  }
  for (const auto& id : expired) state.lose(id, "", "its lease would have ended");
}

}  // namespace

asio::awaitable<void> KeepAliveLoop(std::shared_ptr<DirectoryState> state) {
  while (co_await pause(*state, state->tick, state->options.keepAliveInterval)) {
    co_await keepNodeAlive(*state);
    if (state->reachable) co_await keepClientsAlive(*state);
    expire(*state);
  }
}

asio::awaitable<void> WatchLoop(std::shared_ptr<DirectoryState> state, std::int64_t revision) {
  while (!state->stopping) {
    if (revision == 0) {
      auto read = co_await Reload(*state);
      if (read.err) {
        state->log.debug("reading the directory: %s", read.err.Message());
        if (!co_await pause(*state, state->retry, state->options.watchRetryDelay)) break;
        continue;
      }
      revision = read.value;
    }
    auto watch = co_await state->etcd.StartWatch(state->keys.All(), true, revision + 1);
    if (watch.err || state->stopping) {
      if (watch.err) state->log.debug("watching the directory: %s", watch.err.Message());
      revision = 0;
      if (!co_await pause(*state, state->retry, state->options.watchRetryDelay)) break;
      continue;
    }
    // Cleared however this frame ends: when the loop is torn down without
    // Stop, the frame (and the watch with it) goes before the Directory.
    state->watch = watch.value.get();
    WatchInUse inUse{*state};
    bool compacted = false;
    for (;;) {
      auto batch = co_await watch.value->Next();
      if (batch.err) {
        if (!state->stopping) state->log.debug("the directory's watch ended: %s", batch.err.Message());
        break;
      }
      if (batch.value.compactRevision != 0) {
        // The history the watch needed is gone: read everything again.
        state->log.info("the directory's history was compacted at revision %d: reading it again",
                        batch.value.compactRevision);
        compacted = true;
        break;
      }
      std::vector<std::string> changed;
      for (const auto& event : batch.value.events) {
        auto touched = state->cache.Apply(event);
        if (touched.kind == Cache::Touched::Kind::Client) state->checkClient(touched.name);
        if (touched.kind == Cache::Touched::Kind::Tunnel) state->checkTunnel(touched.name);
        for (auto& url : state->cache.TunnelsTouchedBy(touched)) changed.push_back(std::move(url));
      }
      state->cache.Advance(batch.value.revision);
      state->tunnelsChanged(std::move(changed));
    }
    revision = 0;
    if (!compacted && !co_await pause(*state, state->retry, state->options.watchRetryDelay)) break;
  }
}

}  // namespace holvo::cluster
