/*
 * Speaks etcd's JSON gateway over HTTP: an operation serialises its request, posts it through
 * call, and turns the answer into a typed result or an error. The index of the member that last
 * answered is kept in current_ and shared by later operations. Operations that return data pass
 * through decoded, which stops at the first error from the call, the parsing or the decoding;
 * revoke and compaction report only the call's error. ParseEndpoints stands apart and turns a
 * comma-separated list into base URLs.
 */
#include "etcd/client.h"

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "etcd/codec.h"
#include "etcd/transport.h"
#include "util/format.h"

namespace holvo::etcd {
namespace asio = boost::asio;
namespace json = boost::json;

util::Result<std::vector<std::string>> ParseEndpoints(std::string_view list) {
  util::Result<std::vector<std::string>> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(start, comma - start);
    start = comma + 1;
    auto url = boost::urls::parse_absolute_uri(item);
    bool ok = url && url->scheme() == "http" && !url->encoded_host().empty() && url->has_port() &&
              !url->port().empty() && (url->encoded_path().empty() || url->encoded_path() == "/") &&
              !url->has_query() && !url->has_fragment() && !url->has_userinfo();
    if (!ok) {
      out.err = util::Errorf("etcd endpoint %q: want http://host:port", std::string(item));
      return out;
    }
    std::string text(url->scheme());
    text += "://";
    text += std::string(url->encoded_host_and_port());
    out.value.push_back(std::move(text));
  }
  return out;
}

Client::Client(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      pool_(std::make_unique<ConnectionPool>()) {}

// Destroying pool_ needs ConnectionPool as a complete type, which it is here.
Client::~Client() = default;

// path is only a view and must stay valid until the coroutine finishes; the callers here pass
// string literals.
asio::awaitable<util::Result<std::string>> Client::call(std::string_view path, std::string body) {
  util::Result<std::string> out;
  if (options_.endpoints.empty()) {
    out.err = util::Error("etcd: no endpoints");
    co_return out;
  }
  // Each member once, from the one that answered last: a member that is
  // down or without a leader costs one bound, and the next call starts
  // where this one succeeded.
  std::size_t count = options_.endpoints.size();
  for (std::size_t i = 0; i < count; ++i) {
    // With three endpoints and current_ at 2, the order is 2, 0, 1. If all of them fail, current_
    // stays put and the last member's error is returned.
    std::size_t at = (current_ + i) % count;
    Reply reply = co_await PostOnce(options_.endpoints[at], path, body, options_, *pool_);
    if (reply.failure == Failure::Member) {
      out.err = reply.err;
      continue;
    }
    // Any outcome not blamed on the member ends the search, even an error, and makes this member
    // the first choice next time.
    current_ = at;
    if (reply.err) {
      // The store's own message, when its answer carries one.
      auto parsed = ParseAnswer(reply.body);
      out.err = parsed.err ? parsed.err : reply.err;
      co_return out;
    }
    // Clears the error left by a member that failed earlier in this loop.
    out.err = {};
    out.value = std::move(reply.body);
    co_return out;
  }
  co_return out;
}

namespace {

template <class T, class F>
asio::awaitable<util::Result<T>> decoded(asio::awaitable<util::Result<std::string>> answer, F decode) {
  // The awaitable passed in has not started yet; the request is sent only when it is awaited here.
  auto body = co_await std::move(answer);
  if (body.err) co_return util::Result<T>{{}, body.err};
  auto parsed = ParseAnswer(body.value);
  if (parsed.err) co_return util::Result<T>{{}, parsed.err};
  co_return decode(parsed.value);
}

}  // namespace

asio::awaitable<util::Result<RangeResult>> Client::Get(Range range) {
  co_return co_await decoded<RangeResult>(call("/v3/kv/range", json::serialize(EncodeRange(range))),
                                          [](const json::object& o) { return DecodeRange(o); });
}

asio::awaitable<util::Result<std::int64_t>> Client::Set(Put put) {
  co_return co_await decoded<std::int64_t>(call("/v3/kv/put", json::serialize(EncodePut(put))),
                                           [](const json::object& o) {
                                             return util::Result<std::int64_t>{Revision(o), {}};
                                           });
}

asio::awaitable<util::Result<std::int64_t>> Client::Remove(Delete del) {
  // The value is the number of keys deleted, not a revision as in Set.
  co_return co_await decoded<std::int64_t>(call("/v3/kv/deleterange", json::serialize(EncodeDelete(del))),
                                           [](const json::object& o) { return Int(o, "deleted"); });
}

asio::awaitable<util::Result<TxnResult>> Client::Txn(std::vector<Compare> compares, std::vector<Op> then,
                                                     std::vector<Op> otherwise) {
  co_return co_await decoded<TxnResult>(
      call("/v3/kv/txn", json::serialize(EncodeTxn(compares, then, otherwise))),
      [](const json::object& o) { return DecodeTxn(o); });
}

asio::awaitable<util::Result<Lease>> Client::LeaseGrant(std::chrono::seconds ttl) {
  // 64-bit integers travel as strings in protobuf's JSON form, so 30 seconds is sent as "30".
  json::object request{{"TTL", std::to_string(ttl.count())}};
  co_return co_await decoded<Lease>(call("/v3/lease/grant", json::serialize(request)),
                                    [](const json::object& o) -> util::Result<Lease> {
                                      auto id = Int(o, "ID");
                                      auto granted = Int(o, "TTL");
                                      // etcd takes lease 0 to mean no lease, so an ID of 0 cannot
                                      // be handed out as a grant.
                                      if (id.err || granted.err || id.value == 0)
                                        return {{}, util::Error("etcd: malformed answer (lease grant)")};
                                      // The TTL comes from the answer, as the server may grant a
                                      // different one than was asked for.
                                      return {Lease{id.value, std::chrono::seconds(granted.value)}, {}};
                                    });
}

asio::awaitable<util::Result<std::chrono::seconds>> Client::LeaseKeepAlive(std::int64_t id) {
  // The gateway's keep-alive is a stream; one request gets one answer.
  json::object request{{"ID", std::to_string(id)}};
  co_return co_await decoded<std::chrono::seconds>(
      call("/v3/lease/keepalive", json::serialize(request)),
      [](const json::object& o) -> util::Result<std::chrono::seconds> {
        // Streamed answers are wrapped in a "result" object, unlike those of the other calls.
        const json::value* result = o.if_contains("result");
        if (result == nullptr || !result->is_object())
          return {{}, util::Error("etcd: malformed answer (lease keep-alive)")};
        auto ttl = Int(result->get_object(), "TTL");
        if (ttl.err) return {{}, ttl.err};
        // An expired or revoked lease is answered with no TTL at all.
        if (ttl.value <= 0) return {{}, util::Error("lease not found")};
        return {std::chrono::seconds(ttl.value), {}};
      });
}

asio::awaitable<util::Error> Client::LeaseRevoke(std::int64_t id) {
  json::object request{{"ID", std::to_string(id)}};
  auto body = co_await call("/v3/kv/lease/revoke", json::serialize(request));
  co_return body.err;
}

asio::awaitable<util::Error> Client::Compact(std::int64_t revision) {
  // With physical set, etcd answers only after the compacted entries are removed from its backend
  // database, so this call can take longer.
  json::object request{{"revision", std::to_string(revision)}, {"physical", true}};
  auto body = co_await call("/v3/kv/compaction", json::serialize(request));
  co_return body.err;
}

}  // namespace holvo::etcd
