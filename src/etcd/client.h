// A client of etcd's v3 API through its JSON gateway (POST /v3/...): the
// key-value calls, transactions, leases and watches that the cluster's
// directory needs, and no more. Keys and values are bytes; the gateway
// wants them in Base64, which this client adds and removes.
//
// A Client belongs to one executor: call it from coroutines on that
// executor (a strand or a loop with one thread). Calls may run at the same
// time; each has a connection of its own, kept open for later calls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace holvo::etcd {

// Every call, from connecting to the last byte of its answer, ends within
// this: a member that stalls costs one bound, then the next member is used.
inline constexpr std::chrono::milliseconds kRequestTimeout{3'000};
// Connecting to one member; a member that is down is passed over quickly.
inline constexpr std::chrono::milliseconds kConnectTimeout{1'000};
// An answer (or one message of a watch) larger than this is refused: a
// peer decides what it sends, not how much we hold.
inline constexpr std::size_t kMaxResponseBytes = 8 * 1024 * 1024;
// A watch asks etcd for progress notices; one silent for longer than this
// is taken for dead (etcd sends a notice every ten minutes by default).
inline constexpr std::chrono::milliseconds kWatchSilence{11 * 60'000};

struct Options {
  // "http://host:port" of each member; tried in turn, moving to the next
  // when one fails.
  std::vector<std::string> endpoints;
  std::chrono::milliseconds requestTimeout = kRequestTimeout;
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::size_t maxResponseBytes = kMaxResponseBytes;
  std::chrono::milliseconds watchSilence = kWatchSilence;
};

// Splits a comma-separated list of member URLs ("http://a:2379,http://b:2379")
// and checks each: http only, a host and a port, no path.
util::Result<std::vector<std::string>> ParseEndpoints(std::string_view list);

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t createRevision = 0;
  std::int64_t modRevision = 0;
  std::int64_t version = 0;
  std::int64_t lease = 0;  // 0: none
};

struct RangeResult {
  std::int64_t revision = 0;  // of the store when it answered
  std::vector<KeyValue> kvs;
  bool more = false;  // the answer was cut at the limit
};

// One key, or (prefix) every key that begins with it.
struct Range {
  std::string key;
  bool prefix = false;
  std::int64_t limit = 0;  // 0: all
};

struct Put {
  std::string key;
  std::string value;
  std::int64_t lease = 0;  // 0: none
};

struct Delete {
  std::string key;
  bool prefix = false;
};

// A condition of a transaction, on one key. An absent key has version,
// create and mod revision 0 and lease 0; a value condition on it fails.
struct Compare {
  enum class Target { Value, Version, CreateRevision, ModRevision, Lease };
  enum class Result { Equal, NotEqual, Greater, Less };
  std::string key;
  Target target = Target::Value;
  Result result = Result::Equal;
  std::string value;        // for Target::Value
  std::int64_t number = 0;  // for the other targets
};

using Op = std::variant<Range, Put, Delete>;

// What one operation of a transaction's chosen branch returned: a
// RangeResult for a Range, the count deleted for a Delete, nothing for a Put.
using OpResult = std::variant<std::monostate, RangeResult, std::int64_t>;

struct TxnResult {
  std::int64_t revision = 0;
  bool succeeded = false;         // every compare held: the then-branch ran
  std::vector<OpResult> results;  // one per op of the branch that ran
};

struct Lease {
  std::int64_t id = 0;
  std::chrono::seconds ttl{0};
};

struct WatchEvent {
  enum class Type { Put, Delete };
  Type type = Type::Put;
  KeyValue kv;  // for a Delete: the key and its mod revision
};

// One message of a watch.
struct WatchBatch {
  std::int64_t revision = 0;  // of the store; a batch may be a bare progress notice
  std::vector<WatchEvent> events;
  // The revisions asked for are compacted away: the watch has ended and
  // the caller re-reads (Range) and watches again from the new revision.
  std::int64_t compactRevision = 0;
};

// A watch in progress, on its own connection. Next waits for the next
// message; an error (the member went away, a silence past watchSilence,
// a compaction) ends the watch. Cancel ends it from any coroutine on the
// client's executor; a waiting Next returns an error then.
class Watch {
 public:
  virtual ~Watch() = default;
  virtual boost::asio::awaitable<util::Result<WatchBatch>> Next() = 0;
  virtual void Cancel() = 0;
};

class Client {
 public:
  Client(boost::asio::any_io_executor executor, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  boost::asio::awaitable<util::Result<RangeResult>> Get(Range range);
  // The revision of the store after the put.
  boost::asio::awaitable<util::Result<std::int64_t>> Set(Put put);
  // How many keys were deleted.
  boost::asio::awaitable<util::Result<std::int64_t>> Remove(Delete del);
  boost::asio::awaitable<util::Result<TxnResult>> Txn(std::vector<Compare> compares, std::vector<Op> then,
                                                      std::vector<Op> otherwise = {});

  boost::asio::awaitable<util::Result<Lease>> LeaseGrant(std::chrono::seconds ttl);
  // The lease's new time to live; an error "lease not found" when it has
  // expired or was revoked.
  boost::asio::awaitable<util::Result<std::chrono::seconds>> LeaseKeepAlive(std::int64_t id);
  boost::asio::awaitable<util::Error> LeaseRevoke(std::int64_t id);

  // Drops the history before revision (tests use it to force a watch to
  // start over).
  boost::asio::awaitable<util::Error> Compact(std::int64_t revision);

  // Watches key (or every key under the prefix) from startRevision (0:
  // from now). Returns once etcd has confirmed the watch.
  boost::asio::awaitable<util::Result<std::unique_ptr<Watch>>> StartWatch(std::string key, bool prefix,
                                                                          std::int64_t startRevision);

  const Options& Settings() const { return options_; }

 private:
  struct Answer;
  // POSTs body to path, trying the members in turn from the current one;
  // the JSON answer or an error naming the member and what failed.
  boost::asio::awaitable<util::Result<std::string>> call(std::string_view path, std::string body);

  boost::asio::any_io_executor executor_;
  Options options_;
  std::unique_ptr<class ConnectionPool> pool_;
  std::size_t current_ = 0;  // the member that answered last
};

}  // namespace holvo::etcd
