// Decoding envelopes as the tunnel server writes them: member names match
// fields without regard to letter case (an exact match wins), unknown
// members are ignored, null leaves a field as it is, and a value of the
// wrong JSON type fails the decoding.
#include "msg/unpack.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>

#include "msg/fields.h"
#include "util/format.h"
#include "util/text.h"

namespace holvo::msg {

namespace {

namespace json = boost::json;

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    case json::kind::null: return "null";
    // Boost.JSON has three number kinds (int64, uint64, double); errors name them all alike.
    default: return "number";
  }
}

util::Error typeError(const json::value& v, std::string_view record, std::string_view field, std::string_view type) {
  return util::Errorf("json: cannot decode %s into field %s.%s of type %s", kindName(v), record, field, type);
}

// Null succeeds without touching the field, so a default or an earlier value stays.
util::Error decodeField(const json::value& v, std::string_view record, std::string_view field, std::string& into) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, record, field, "string");
  into.assign(v.get_string().data(), v.get_string().size());
  return {};
}

util::Error decodeField(const json::value& v, std::string_view record, std::string_view field, std::uint16_t& into) {
  if (v.is_null()) return {};
  // The range is checked before the cast, which would otherwise wrap: 65536 would become port 0.
  if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 0xffff) {
    into = static_cast<std::uint16_t>(v.get_int64());
    return {};
  }
  if (v.is_uint64() && v.get_uint64() <= 0xffff) {
    into = static_cast<std::uint16_t>(v.get_uint64());
    return {};
  }
  // Numbers out of range or held as doubles end here: 70000, -1 and also 80.0 are refused, and the
  // error quotes the number instead of its kind.
  if (v.is_number()) {
    return util::Errorf("json: cannot decode number %s into field %s.%s of type uint16", json::serialize(v), record,
                        field);
  }
  return typeError(v, record, field, "uint16");
}

// Fills the record from a payload that is not null. Decoding goes on after
// a bad member so that the others still land; the first error is returned.
template <class R>
util::Error decodePayload(const json::value& payload, R& into) {
  constexpr std::string_view record = detail::typeNameOf<R>();
  if (!payload.is_object()) return util::Errorf("json: cannot decode %s into %s", kindName(payload), record);
  util::Error first;
  // Two passes over the fields for each member: the first learns whether some name equals the key
  // exactly, the second stores the value. With "url" and a field Url, exact stays false and the
  // match ignoring case takes it. If "Url" and "url" both come, each lands in the same field and
  // the later one that decodes stays.
  for (const auto& member : payload.get_object()) {
    std::string_view key = member.key();
    bool exact = false;
    detail::forEachField(into, [&](std::string_view name, auto&) { exact = exact || name == key; });
    bool done = false;
    detail::forEachField(into, [&](std::string_view name, auto& value) {
      // done limits a member to the first field that fits, as forEachField can't be stopped early.
      if (done || !(exact ? name == key : util::EqualFold(name, key))) return;
      done = true;
      util::Error err = decodeField(member.value(), record, name, value);
      if (err && !first) first = std::move(err);
    });
  }
  return first;
}

// The payload points into the parsed document, so the json::value given to decodeEnvelope must
// outlive the envelope and stay unmodified.
struct Envelope {
  std::string type;
  const json::value* payload = nullptr;  // absent when null
};

// Parses the body into doc and picks out the envelope's two members.
util::Error decodeEnvelope(std::string_view body, json::value& doc, Envelope& env) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // taken as sent; our writer replaces bad bytes
  boost::system::error_code ec;
  // The error_code overload reports bad JSON through ec instead of throwing; text left over after
  // the value is an error too.
  doc = json::parse(body, ec, {}, options);
  if (ec) return util::Errorf("json: %s", ec.message());
  // A body of just null leaves the envelope as it was, with no payload.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return util::Errorf("json: cannot decode %s into Envelope", kindName(doc));
  for (const auto& member : doc.get_object()) {
    std::string_view key = member.key();
    const json::value& v = member.value();
    if (key == "Type" || util::EqualFold(key, "Type")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return typeError(v, "Envelope", "Type", "string");
      env.type.assign(v.get_string().data(), v.get_string().size());
    } else if (key == "Payload" || util::EqualFold(key, "Payload")) {
      // A null payload is kept as a pointer to a null value, so callers can tell it from a missing
      // one, which leaves nullptr.
      env.payload = &v;
    }
  }
  return {};
}

util::Error noPayload() { return util::Error("json: message has no payload"); }

}  // namespace

// The type is checked before the payload, so an unknown name is an error even when the payload is
// null. A known type gives an error for a missing payload, and nullopt without an error for a null
// one.
util::Result<std::optional<Message>> Unpack(std::string_view body) {
  json::value doc;
  Envelope env;
  if (util::Error err = decodeEnvelope(body, doc, env)) return {std::nullopt, err};
  const TypeEntry* entry = nullptr;
  for (const TypeEntry& t : TypeMap()) {
    if (t.name == env.type) entry = &t;
  }
  if (!entry) return {std::nullopt, util::Errorf("Unsupported message type %s", env.type)};
  if (!env.payload) return {std::nullopt, noPayload()};
  if (env.payload->is_null()) return {std::nullopt, {}};
  Message m = entry->make();
  // make() has already set the alternative, so visit picks the decodePayload for that record type.
  util::Error err = std::visit([&](auto& record) { return decodePayload(*env.payload, record); }, m);
  // The record is returned even when err is set, holding the members that did decode.
  return {std::move(m), std::move(err)};
}

// The envelope's Type must still be a string or null, but its value is not compared with T. A null
// payload succeeds and leaves the record untouched.
template <class T>
util::Error UnpackInto(std::string_view body, T& into) {
  json::value doc;
  Envelope env;
  if (util::Error err = decodeEnvelope(body, doc, env)) return err;
  if (!env.payload) return noPayload();
  if (env.payload->is_null()) return {};
  if constexpr (std::is_same_v<T, Message>) {
    // The alternative the caller's variant already holds decides which fields are read; decoding
    // never switches it.
    return std::visit([&](auto& record) { return decodePayload(*env.payload, record); }, into);
  } else {
    return decodePayload(*env.payload, into);
  }
}

// The template's body is visible only in this source file, so each record type that other sources
// decode into needs its instantiation here, or linking fails.
template util::Error UnpackInto(std::string_view, Auth&);
template util::Error UnpackInto(std::string_view, AuthResp&);
template util::Error UnpackInto(std::string_view, ReqTunnel&);
template util::Error UnpackInto(std::string_view, NewTunnel&);
template util::Error UnpackInto(std::string_view, RegProxy&);
template util::Error UnpackInto(std::string_view, ReqProxy&);
template util::Error UnpackInto(std::string_view, StartProxy&);
template util::Error UnpackInto(std::string_view, Ping&);
template util::Error UnpackInto(std::string_view, Pong&);
template util::Error UnpackInto(std::string_view, RegMux&);
template util::Error UnpackInto(std::string_view, Message&);

}  // namespace holvo::msg
