/*
 * Builds the JSON of requests and reads the JSON of answers, holding no state and doing no I/O. On
 * the way out, a transaction wraps the same objects that the single calls use, through encodeOp.
 * On the way in, ParseAnswer takes the text of an ordinary answer first and turns an "error"
 * member into an error; the object it yields then goes to a decoder or to Int. An absent field
 * reads as empty, zero or false, because the gateway leaves out fields at their default.
 */
#include "etcd/codec.h"

#include <boost/json/parse.hpp>
#include <charconv>

#include "util/base64.h"
#include "util/format.h"

namespace holvo::etcd {
namespace json = boost::json;

namespace {

json::string b64(std::string_view bytes) { return json::string(util::Base64Encode(bytes)); }

// JSON readers that hold numbers as doubles lose digits above 2^53, so 9007199254740993 would not
// survive as a plain number.
json::string number(std::int64_t n) { return json::string(std::to_string(n)); }

util::Error malformed(std::string_view what) { return util::Errorf("etcd: malformed answer (%s)", what); }

// An absent field is an empty string without an error; a field that is present but not a string,
// or not valid Base64, is an error that names the field.
util::Result<std::string> bytes(const json::object& object, std::string_view name) {
  const json::value* v = object.if_contains(name);
  if (v == nullptr) return {};
  if (!v->is_string()) return {{}, malformed(name)};
  auto decoded = util::Base64Decode(std::string_view(v->get_string()));
  if (decoded.err) return {{}, malformed(name)};
  return decoded;
}

// The enum names of the gateway. This must stay in step with targetField: a compare names its
// target here and carries its operand in the field given there, such as "MOD" with "mod_revision".
const char* targetName(Compare::Target t) {
  switch (t) {
    case Compare::Target::Value:
      return "VALUE";
    case Compare::Target::Version:
      return "VERSION";
    case Compare::Target::CreateRevision:
      return "CREATE";
    case Compare::Target::ModRevision:
      return "MOD";
    case Compare::Target::Lease:
      return "LEASE";
  }
  // Reached just for a value outside the enum. With no default label, a compiler can warn when a
  // new target lacks a case.
  return "VALUE";
}

const char* targetField(Compare::Target t) {
  switch (t) {
    case Compare::Target::Value:
      return "value";
    case Compare::Target::Version:
      return "version";
    case Compare::Target::CreateRevision:
      return "create_revision";
    case Compare::Target::ModRevision:
      return "mod_revision";
    case Compare::Target::Lease:
      return "lease";
  }
  return "value";
}

const char* resultName(Compare::Result r) {
  switch (r) {
    case Compare::Result::Equal:
      return "EQUAL";
    case Compare::Result::NotEqual:
      return "NOT_EQUAL";
    case Compare::Result::Greater:
      return "GREATER";
    case Compare::Result::Less:
      return "LESS";
  }
  return "EQUAL";
}

// The variant holds one alternative, so one of the three tests succeeds and the object gets one
// member. An alternative added to Op needs a line here, or it would be sent as an empty object.
json::object encodeOp(const Op& op) {
  json::object out;
  if (auto* r = std::get_if<Range>(&op)) out["request_range"] = EncodeRange(*r);
  if (auto* p = std::get_if<Put>(&op)) out["request_put"] = EncodePut(*p);
  if (auto* d = std::get_if<Delete>(&op)) out["request_delete_range"] = EncodeDelete(*d);
  return out;
}

// Shared by ranges and watch events. A delete event carries little more than its key and mod
// revision, and the fields it lacks stay empty or 0.
util::Result<KeyValue> decodeKv(const json::object& o) {
  KeyValue kv;
  auto key = bytes(o, "key");
  auto value = bytes(o, "value");
  if (key.err) return {{}, key.err};
  if (value.err) return {{}, value.err};
  kv.key = std::move(key.value);
  kv.value = std::move(value.value);
  // Pairs a JSON name with the member it fills. One unreadable number fails the whole key-value,
  // so no half-filled one is returned.
  for (auto [name, field] : {std::pair{"create_revision", &kv.createRevision},
                             {"mod_revision", &kv.modRevision},
                             {"version", &kv.version},
                             {"lease", &kv.lease}}) {
    auto n = Int(o, name);
    if (n.err) return {{}, n.err};
    *field = n.value;
  }
  return {std::move(kv), {}};
}

// Null both when the member is absent and when it is not an object; callers that must tell these
// apart cannot use it.
const json::object* objectAt(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

}  // namespace

// Gives the exclusive end of the range by raising the last byte that can be raised and dropping
// what follows it: "ab" gives "ac", and "a" followed by 0xff gives "b", since 0xff has no
// successor.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Where char is signed, byte 0xff reads as -1 and would pass this test without the cast; the
    // increment would then wrap it to 0 and the end would sort before the prefix.
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  // Every key begins with the empty prefix (or one of only 0xff bytes):
  // etcd reads "\0" as "to the end of the key space".
  return std::string(1, '\0');
}

json::object EncodeRange(const Range& range) {
  json::object out{{"key", b64(range.key)}};
  // Without range_end etcd reads the key as one exact key. The end is computed on the raw bytes
  // and encoded afterwards, because Base64 text does not keep the prefix order.
  if (range.prefix) out["range_end"] = b64(PrefixEnd(range.key));
  if (range.limit > 0) out["limit"] = number(range.limit);
  return out;
}

json::object EncodePut(const Put& put) {
  json::object out{{"key", b64(put.key)}, {"value", b64(put.value)}};
  // Lease 0 means none and is left out. An empty value, by contrast, is still sent, as an empty
  // string.
  if (put.lease != 0) out["lease"] = number(put.lease);
  return out;
}

json::object EncodeDelete(const Delete& del) {
  json::object out{{"key", b64(del.key)}};
  if (del.prefix) out["range_end"] = b64(PrefixEnd(del.key));
  return out;
}

// Operations keep their order within a branch, and etcd answers in that order, which is how a
// caller matches results to operations.
json::object EncodeTxn(const std::vector<Compare>& compares, const std::vector<Op>& then,
                       const std::vector<Op>& otherwise) {
  json::array compare, success, failure;
  for (const auto& c : compares) {
    // For example, key "a" with Version, Equal and 0 becomes key "YQ==", target "VERSION", result
    // "EQUAL", version "0": the test that the key does not exist yet.
    json::object o{{"key", b64(c.key)}, {"target", targetName(c.target)}, {"result", resultName(c.result)}};
    if (c.target == Compare::Target::Value) {
      o["value"] = b64(c.value);
    } else {
      o[targetField(c.target)] = number(c.number);
    }
    compare.push_back(std::move(o));
  }
  for (const auto& op : then) success.push_back(encodeOp(op));
  for (const auto& op : otherwise) failure.push_back(encodeOp(op));
  return {{"compare", std::move(compare)}, {"success", std::move(success)}, {"failure", std::move(failure)}};
}

// The error_code overload of parse reports bad text, an empty body included, without throwing. The
// HTTP status plays no part here: an "error" member alone decides.
util::Result<json::object> ParseAnswer(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return {{}, malformed("not a JSON object")};
  json::object& o = v.get_object();
  if (const json::value* e = o.if_contains("error")) {
    // An error that is not a string, such as a nested object, is reported as the bare word
    // "error".
    std::string message = e->is_string() ? std::string(e->get_string()) : "error";
    return {{}, util::Error(message)};
  }
  return {std::move(o), {}};
}

// Accepts "42" and 42 alike. Null, a fraction, or a number past the range of int64 is malformed.
util::Result<std::int64_t> Int(const json::object& object, std::string_view name) {
  const json::value* v = object.if_contains(name);
  if (v == nullptr) return {0, {}};
  if (v->is_int64()) return {v->get_int64(), {}};
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return {static_cast<std::int64_t>(v->get_uint64()), {}};
  if (v->is_string()) {
    std::string_view s = v->get_string();
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Both tests are needed: from_chars stops at the first odd character, so "12x" yields 12 with
    // no error and is refused just because the end was not reached.
    if (ec == std::errc() && end == s.data() + s.size()) return {n, {}};
  }
  return {0, malformed(name)};
}

// Returns 0 when the header is absent or its revision unreadable, so a caller should take 0 as
// unknown.
std::int64_t Revision(const json::object& answer) {
  const json::object* header = objectAt(answer, "header");
  return header != nullptr ? Int(*header, "revision").value : 0;
}

// Takes a whole answer to a range call or the response_range inside a transaction's answer; both
// have the same shape.
util::Result<RangeResult> DecodeRange(const json::object& answer) {
  RangeResult out;
  out.revision = Revision(answer);
  if (const json::value* more = answer.if_contains("more")) out.more = more->is_bool() && more->get_bool();
  const json::value* kvs = answer.if_contains("kvs");
  // No "kvs" means that nothing matched, which is a success with an empty list.
  if (kvs == nullptr) return {std::move(out), {}};
  if (!kvs->is_array()) return {{}, malformed("kvs")};
  for (const auto& item : kvs->get_array()) {
    if (!item.is_object()) return {{}, malformed("kvs")};
    auto kv = decodeKv(item.get_object());
    if (kv.err) return {{}, kv.err};
    out.kvs.push_back(std::move(kv.value));
  }
  return {std::move(out), {}};
}

util::Result<TxnResult> DecodeTxn(const json::object& answer) {
  TxnResult out;
  out.revision = Revision(answer);
  // The gateway omits a false value, so an absent "succeeded" means that the otherwise-branch ran.
  if (const json::value* s = answer.if_contains("succeeded")) out.succeeded = s->is_bool() && s->get_bool();
  const json::value* responses = answer.if_contains("responses");
  if (responses == nullptr) return {std::move(out), {}};
  if (!responses->is_array()) return {{}, malformed("responses")};
  for (const auto& item : responses->get_array()) {
    if (!item.is_object()) return {{}, malformed("responses")};
    const json::object& o = item.get_object();
    if (const json::object* range = objectAt(o, "response_range")) {
      auto decoded = DecodeRange(*range);
      if (decoded.err) return {{}, decoded.err};
      out.results.emplace_back(std::move(decoded.value));
    } else if (const json::object* del = objectAt(o, "response_delete_range")) {
      out.results.emplace_back(Int(*del, "deleted").value);
    } else {
      // A put lands here. It still takes a slot, so that results[i] belongs to the i-th operation
      // of the branch.
      out.results.emplace_back(std::monostate{});
    }
  }
  return {std::move(out), {}};
}

// Takes one complete message, whose content sits under "result". A message without events, such as
// the confirmation of a new watch or a progress notice, becomes a batch with an empty list.
util::Result<WatchBatch> DecodeWatch(const json::object& answer) {
  const json::object* result = objectAt(answer, "result");
  if (result == nullptr) return {{}, malformed("watch message without a result")};
  WatchBatch out;
  out.revision = Revision(*result);
  out.compactRevision = Int(*result, "compact_revision").value;
  const json::value* canceled = result->if_contains("canceled");
  // A cancellation caused by compaction is passed on as a batch, since the caller needs its
  // revision: compact_revision "90" with canceled true returns compactRevision 90, while canceled
  // true alone returns an error with the reason.
  if (out.compactRevision == 0 && canceled != nullptr && canceled->is_bool() && canceled->get_bool()) {
    const json::value* reason = result->if_contains("cancel_reason");
    return {{},
            util::Errorf("etcd: the watch was cancelled: %s", reason != nullptr && reason->is_string()
                                                                  ? std::string(reason->get_string())
                                                                  : std::string("no reason given"))};
  }
  const json::value* events = result->if_contains("events");
  if (events == nullptr) return {std::move(out), {}};
  if (!events->is_array()) return {{}, malformed("events")};
  for (const auto& item : events->get_array()) {
    // An event without a "kv" object fails the whole batch: skipping it would hide a change from
    // the caller.
    const json::object* kv = item.is_object() ? objectAt(item.get_object(), "kv") : nullptr;
    if (kv == nullptr) return {{}, malformed("events")};
    auto decoded = decodeKv(*kv);
    if (decoded.err) return {{}, decoded.err};
    WatchEvent event;
    const json::value* type = item.get_object().if_contains("type");
    // A put is the default of the enum, which the gateway leaves out.
    event.type = type != nullptr && type->is_string() && type->get_string() == "DELETE"
                     ? WatchEvent::Type::Delete
                     : WatchEvent::Type::Put;
    event.kv = std::move(decoded.value);
    out.events.push_back(std::move(event));
  }
  return {std::move(out), {}};
}

}  // namespace holvo::etcd
