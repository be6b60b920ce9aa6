// Taking clients and names: each a read, a check here, and a transaction
// whose compares make sure that nothing changed in between. A lost round
// means that another node wrote the same key at the same moment: read
// again and decide again.
#include "cluster/directory.h"
#include "cluster/directory_state.h"
#include "util/format.h"

namespace holvo::cluster {
namespace asio = boost::asio;
using etcd::Compare;
using Target = Compare::Target;
using Result = Compare::Result;

namespace {

// etcd could not be asked: the caller gets the message for its user, the
// log gets what failed.
util::Error unreachable(DirectoryState& s, const util::Error& why) {
  s.log.warn("refusing a new tunnel, etcd is out of reach: %s", why.Message());
  return util::Error(std::string(kUnreachableMessage));
}

const etcd::RangeResult* rangeAt(const etcd::TxnResult& txn, std::size_t i) {
  return i < txn.results.size() ? std::get_if<etcd::RangeResult>(&txn.results[i]) : nullptr;
}

Held& hold(DirectoryState& s, const std::string& id, const std::string& key, std::int64_t lease,
           std::string record, std::int64_t since, Clock::time_point until) {
  if (auto old = s.held.find(id); old != s.held.end()) s.forget(old->second);  // an earlier session here
  Held& h = s.held[id];
  h.id = id;
  h.key = key;
  h.lease = lease;
  h.record = std::move(record);
  h.since = since;
  h.attached = true;
  h.until = until;
  s.idByKey[key] = id;
  return h;
}

}  // namespace

asio::awaitable<util::Result<Attachment>> Directory::Attach(std::string id, std::string tokenDigest) {
  auto& s = *state_;
  util::Result<Attachment> out;
  if (!s.reachable) {
    out.err = util::Error(std::string(kUnreachableMessage));
    co_return out;
  }
  std::string key = ClientKey(id);
  std::string clientKey = s.keys.Client(key);
  std::string record = EncodeClient(ClientRecord{s.options.node, tokenDigest});
  std::int64_t freshLease = 0;  // granted once, for a client that turns out to be new
  Clock::time_point freshUntil{};
  auto giveBackFresh = [&]() -> asio::awaitable<void> {
    if (freshLease != 0) co_await s.etcd.LeaseRevoke(freshLease);
  };

  for (int round = 0; round < kMaxClaimRounds; ++round) {
    auto read = co_await s.etcd.Get(etcd::Range{clientKey});
    if (read.err) {
      co_await giveBackFresh();
      out.err = unreachable(s, read.err);
      co_return out;
    }
    if (read.value.kvs.empty()) {
      if (freshLease == 0) {
        auto sent = Clock::now();
        auto lease = co_await s.etcd.LeaseGrant(s.options.clientTtl);
        if (lease.err) {
          out.err = unreachable(s, lease.err);
          co_return out;
        }
        freshLease = lease.value.id;
        freshUntil = sent + lease.value.ttl;
      }
      auto txn = co_await s.etcd.Txn({{clientKey, Target::CreateRevision, Result::Equal, "", 0}},
                                     {etcd::Put{clientKey, record, freshLease}});
      if (txn.err) {
        co_await giveBackFresh();
        out.err = unreachable(s, txn.err);
        co_return out;
      }
      if (!txn.value.succeeded) continue;
      hold(s, id, key, freshLease, record, txn.value.revision, freshUntil);
      out.value.outcome = AttachOutcome::Fresh;
      co_return out;
    }

    const etcd::KeyValue& kv = read.value.kvs[0];
    auto existing = DecodeClient(kv.value);
    if (!existing || !SameDigest(existing->tokenDigest, tokenDigest)) {
      co_await giveBackFresh();
      out.value.outcome = AttachOutcome::Refused;
      co_return out;
    }
    // The client's lease, refreshed before the take-over so that it cannot
    // end between the write and this node's first keep-alive.
    auto sent = Clock::now();
    auto ttl = co_await s.etcd.LeaseKeepAlive(kv.lease);
    if (ttl.err) {
      if (ttl.err.Message() == "lease not found") continue;  // its record goes with it: new next round
      co_await giveBackFresh();
      out.err = unreachable(s, ttl.err);
      co_return out;
    }
    auto txn = co_await s.etcd.Txn({{clientKey, Target::Value, Result::Equal, kv.value},
                                    {clientKey, Target::ModRevision, Result::Equal, "", kv.modRevision},
                                    {clientKey, Target::Lease, Result::Equal, "", kv.lease}},
                                   {etcd::Put{clientKey, record, kv.lease}});
    if (txn.err) {
      co_await giveBackFresh();
      out.err = unreachable(s, txn.err);
      co_return out;
    }
    if (!txn.value.succeeded) continue;
    co_await giveBackFresh();
    Held& h = hold(s, id, key, kv.lease, record, txn.value.revision, sent + ttl.value);
    // Its tunnels come with it; the cache knows them as of the take-over
    // (they were written before the client's record was last read).
    for (auto& url : s.cache.TunnelsOf(key)) {
      const TunnelRecord* t = s.cache.Tunnel(url);
      s.holdUrl(h, url, Held::Url{EncodeTunnel(*t), txn.value.revision});
      out.value.tunnels.emplace(url, t->request);
    }
    out.value.outcome = AttachOutcome::Returning;
    if (existing->node != s.options.node) s.log.info("took a client over from node %s", existing->node);
    co_return out;
  }
  co_await giveBackFresh();
  out.err = util::Error("the cluster's directory is busy: try again");
  co_return out;
}

asio::awaitable<util::Error> Directory::Claim(std::string id, std::string url, std::string protocol,
                                              std::string authDigest, std::string request) {
  auto& s = *state_;
  if (!s.reachable) co_return util::Error(std::string(kUnreachableMessage));
  auto it = s.held.find(id);
  if (it == s.held.end()) co_return util::Error("the client is not attached to this node");
  std::string key = it->second.key;
  std::string record = it->second.record;
  std::int64_t lease = it->second.lease;
  std::string clientKey = s.keys.Client(key);
  std::string tunnelKey = s.keys.Tunnel(url);
  std::string value = EncodeTunnel(TunnelRecord{key, protocol, authDigest, request});

  // The first round assumes a free name; later ones know what is there.
  Compare tunnelCheck{tunnelKey, Target::CreateRevision, Result::Equal, "", 0};
  for (int round = 0; round < kMaxClaimRounds; ++round) {
    auto txn = co_await s.etcd.Txn({{clientKey, Target::Value, Result::Equal, record}, tunnelCheck},
                                   {etcd::Put{tunnelKey, value, lease}},
                                   {etcd::Range{clientKey}, etcd::Range{tunnelKey}});
    if (txn.err) co_return unreachable(s, txn.err);
    if (txn.value.succeeded) {
      auto h = s.held.find(id);
      if (h != s.held.end()) s.holdUrl(h->second, url, Held::Url{value, txn.value.revision});
      co_return util::Error();
    }
    const etcd::RangeResult* client = rangeAt(txn.value, 0);
    const etcd::RangeResult* tunnel = rangeAt(txn.value, 1);
    if (client == nullptr || tunnel == nullptr) co_return util::Error("etcd: malformed answer (txn)");
    if (client->kvs.empty() || client->kvs[0].value != record) {
      s.lose(id, "", client->kvs.empty() ? "its lease ended" : "taken over by another node");
      co_return util::Error("the client is no longer attached to this node");
    }
    if (tunnel->kvs.empty()) {
      tunnelCheck = {tunnelKey, Target::CreateRevision, Result::Equal, "", 0};
      continue;
    }
    auto holder = DecodeTunnel(tunnel->kvs[0].value);
    if (holder && holder->client != key) co_return util::Errorf("The tunnel %s is already registered.", url);
    // Already the client's (or unreadable, which is nobody's): written again.
    tunnelCheck = {tunnelKey, Target::ModRevision, Result::Equal, "", tunnel->kvs[0].modRevision};
  }
  co_return util::Error("the cluster's directory is busy: try again");
}

asio::awaitable<util::Error> Directory::Unclaim(std::string id, std::string url) {
  auto& s = *state_;
  auto it = s.held.find(id);
  if (it == s.held.end()) co_return util::Error();
  auto u = it->second.urls.find(url);
  if (u == it->second.urls.end()) co_return util::Error();
  std::string value = u->second.value;
  it->second.urls.erase(u);
  s.idByUrl.erase(url);
  std::string tunnelKey = s.keys.Tunnel(url);
  // Only the value this node wrote: a name that moved on is left alone.
  auto txn =
      co_await s.etcd.Txn({{tunnelKey, Target::Value, Result::Equal, value}}, {etcd::Delete{tunnelKey}});
  co_return txn.err;
}

}  // namespace holvo::cluster
