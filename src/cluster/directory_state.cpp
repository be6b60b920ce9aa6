/*
 * Keeps this node's list of held clients and tunnels in step with etcd and reports what it loses.
 * Reload fills the cache, the checks compare it with held, and lose erases an entry before it
 * calls onLost. The maps held, idByKey and idByUrl describe the same entries, so a change to one
 * must reach the others. Spawn counts the background tasks, and StopTasks waits until none is
 * left.
 */
#include "cluster/directory_state.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/format.h"

namespace holvo::cluster {
namespace asio = boost::asio;

namespace {

// Keys adds its own slash after the prefix: "a/b//" becomes "a/b", and All() then gives "a/b/".
std::string trimmedPrefix(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

}  // namespace

// Members are built in the header's order: o is moved from early, so keys and log read options,
// and cache needs keys.
DirectoryState::DirectoryState(asio::any_io_executor ex, etcd::Client& client, Options o)
    : executor(ex),
      etcd(client),
      options(std::move(o)),
      keys{trimmedPrefix(options.prefix)},
      log(log::NewPrefixLogger("[cluster]", "[node " + options.node + "]")),
      cache(keys),
      tick(ex),
      retry(ex),
      done(ex) {}

Held* DirectoryState::heldByKey(const std::string& key) {
  auto id = idByKey.find(key);
  if (id == idByKey.end()) return nullptr;
  auto it = held.find(id->second);
  return it == held.end() ? nullptr : &it->second;
}

void DirectoryState::holdUrl(Held& h, const std::string& url, Held::Url u) {
  h.urls[url] = std::move(u);
  idByUrl[url] = h.id;
}

void DirectoryState::forget(Held& h) {
  std::string id = h.id;  // h goes with the erase
  // The index entries go first, as their keys are read from h.
  for (const auto& [url, u] : h.urls) idByUrl.erase(url);
  idByKey.erase(h.key);
  held.erase(id);
}

// An empty url means the whole client, told in one report; otherwise only that tunnel goes and the
// client stays. What is not held is skipped without a report.
void DirectoryState::lose(std::string id, std::string url, std::string_view why) {
  auto it = held.find(id);
  if (it == held.end()) return;
  if (url.empty()) {
    log.info("a client is no longer served here: %s", std::string(why));
    forget(it->second);
  } else {
    if (it->second.urls.erase(url) == 0) return;
    idByUrl.erase(url);
    log.info("tunnel %s is no longer served here: %s", url, std::string(why));
  }
  if (!onLost) return;
  auto handler = onLost;  // as in tunnelsChanged
  handler(Lost{id, url});
}

// An equal revision counts: with since 40, a cache at 39 is ignored, while one at 40 without the
// record means the client is lost.
void DirectoryState::checkClient(const std::string& key) {
  Held* h = heldByKey(key);
  // Changes older than this node's own write are history it has seen.
  if (h == nullptr || cache.Revision() < h->since) return;
  const ClientRecord* record = cache.Client(key);
  if (record == nullptr) {
    lose(h->id, "", "its lease ended");
  } else if (record->node != options.node) {
    lose(h->id, "", "taken over by node " + record->node);
  }
}

// Measured against the url's own since, not the client's. A record naming another client is a loss
// even if this node holds that client too.
void DirectoryState::checkTunnel(const std::string& url) {
  auto id = idByUrl.find(url);
  if (id == idByUrl.end()) return;
  auto h = held.find(id->second);
  if (h == held.end()) return;
  auto u = h->second.urls.find(url);
  if (u == h->second.urls.end() || cache.Revision() < u->second.since) return;
  const TunnelRecord* record = cache.Tunnel(url);
  if (record == nullptr) {
    lose(h->second.id, url, "it was removed");
  } else if (record->client != h->second.key) {
    lose(h->second.id, url, "another client holds it");
  }
}

void DirectoryState::checkAll() {
  // Copies, because lose erases from the maps being walked. Clients go first: a lost one takes its
  // urls along, and checkTunnel then finds nothing to report twice.
  std::vector<std::string> keysHeld, urlsHeld;
  for (const auto& [id, h] : held) {
    keysHeld.push_back(h.key);
    for (const auto& [url, u] : h.urls) urlsHeld.push_back(url);
  }
  for (const auto& key : keysHeld) checkClient(key);
  for (const auto& url : urlsHeld) checkTunnel(url);
}

void DirectoryState::setReachable(bool now, const util::Error& why) {
  // Only a change acts: the keep-alive loop calls this every round, which would otherwise log each
  // time.
  if (now == reachable) return;
  reachable = now;
  if (now) {
    log.info("etcd is reachable again: new tunnels are accepted");
  } else {
    log.warn(
        "etcd is out of reach (%s): new tunnels are refused; tunnels held here are served until their leases "
        "would end",
        why.Message());
    // The watch may sit on the same member, silent: it starts over, on
    // whichever member answers first.
    if (watch != nullptr) watch->Cancel();
  }
}

void DirectoryState::tunnelsChanged(std::vector<std::string> urls) {
  // unique drops only neighbours, hence the sort: b, a, b becomes a, b.
  std::sort(urls.begin(), urls.end());
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  if (urls.empty() || !onTunnelsChanged) return;
  // A copy: the handler may end the Directory, which lets its own go.
  auto handler = onTunnelsChanged;
  handler(urls);
}

void Spawn(const std::shared_ptr<DirectoryState>& state, asio::awaitable<void> task, const char* name) {
  // Counted before the task is launched, so that StopTasks cannot miss it. The handler's copy of
  // state keeps it alive until then.
  ++state->running;
  asio::co_spawn(state->executor, std::move(task), [state, name](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        state->log.error("the directory's %s task failed: %s", std::string(name), std::string(e.what()));
      }
    }
    if (--state->running == 0) state->done.cancel();
  });
}

asio::awaitable<void> StopTasks(DirectoryState& state) {
  // Set before the cancels: a task they wake reads it to tell a stop from a delay that ran out.
  state.stopping = true;
  state.tick.cancel();
  state.retry.cancel();
  if (state.watch != nullptr) state.watch->Cancel();
  while (state.running > 0) {
    // No deadline of its own: the last task to end cancels this wait.
    state.done.expires_at(Clock::time_point::max());
    co_await state.done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<util::Result<std::int64_t>> Reload(DirectoryState& state) {
  auto read = co_await state.etcd.Get(etcd::Range{state.keys.All(), true});
  if (read.err) co_return util::Result<std::int64_t>{0, read.err};
  // What went while the cache was not watching is told as well as what is.
  std::vector<std::string> urls = state.cache.Urls();
  state.cache.Reset(read.value.kvs, read.value.revision);
  state.checkAll();
  for (auto& url : state.cache.Urls()) urls.push_back(std::move(url));
  state.tunnelsChanged(std::move(urls));
  co_return util::Result<std::int64_t>{read.value.revision, {}};
}

asio::awaitable<util::Error> RegisterNode(DirectoryState& state) {
  using etcd::Compare;
  // Taken before the request, so that nodeUntil does not fall after etcd's own end of the lease:
  // sent at 10 s with a TTL of 15 s gives 25 s, even if the answer comes at 12 s.
  auto sent = Clock::now();
  auto lease = co_await state.etcd.LeaseGrant(state.options.nodeTtl);
  if (lease.err) co_return lease.err;
  std::string key = state.keys.Node(state.options.node);
  etcd::Put put{key, state.options.address, lease.value.id};
  // A create revision of 0 means the key does not exist: only then is it put, otherwise the range
  // returns its present value.
  auto txn = co_await state.etcd.Txn({{key, Compare::Target::CreateRevision, Compare::Result::Equal, "", 0}},
                                     {put}, {etcd::Range{key}});
  if (txn.err) co_return txn.err;
  if (!txn.value.succeeded) {
    // The name is in use. The same address is this node come back before
    // its old lease ended (a restart); anything else is another node.
    auto* range = txn.value.results.empty() ? nullptr : std::get_if<etcd::RangeResult>(&txn.value.results[0]);
    if (range != nullptr && !range->kvs.empty() && range->kvs[0].value != state.options.address) {
      co_await state.etcd.LeaseRevoke(lease.value.id);
      co_return util::Errorf("node name %q is taken by a live node at %s", state.options.node,
                             range->kvs[0].value);
    }
    // Writing the key again ties it to the new lease, so that the end of the old one does not
    // delete it.
    auto again = co_await state.etcd.Set(put);
    if (again.err) co_return again.err;
  }
  // Set only once the key is written: a failed attempt leaves the former lease in place.
  state.nodeLease = lease.value.id;
  state.nodeUntil = sent + lease.value.ttl;
  co_return util::Error();
}

}  // namespace holvo::cluster
