/*
 * Turns a Message into text for the wire and the log, and lists the record types for decoding. The
 * variant index ties these together: it selects a name in detail::kTypeNames and the alternative a
 * factory builds, so that array and the variant must keep one order. Describe and Pack walk the
 * same written fields, so a field skipped in one is skipped in the other.
 */
#include "msg/msg.h"

#include <utility>

#include "msg/fields.h"
#include "util/json.h"

namespace holvo::msg {

namespace {

template <std::size_t... I>
std::vector<TypeEntry> makeTypeMap(std::index_sequence<I...>) {
  return {TypeEntry{detail::kTypeNames[I], [] { return Message(std::in_place_index<I>); }}...};
}

}  // namespace

std::string TypeName(const Message& m) { return std::string(detail::kTypeNames[m.index()]); }

const std::vector<TypeEntry>& TypeMap() {
  // Built on the first call, once even if threads race to it.
  static const std::vector<TypeEntry> types = makeTypeMap(std::make_index_sequence<std::variant_size_v<Message>>());
  return types;
}

std::string Describe(const Message& m) {
  std::string out = "&{";
  std::visit(
      [&](const auto& record) {
        bool first = true;
        detail::forEachWrittenField(record, [&](std::string_view, const auto& value) {
          if (!first) out += ' ';
          first = false;
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            out += value;
          } else {
            out += std::to_string(value);
          }
        });
      },
      m);
  out += '}';
  return out;
}

std::string Pack(const Message& m) {
  util::JsonWriter w;
  // A record with no fields to write still gets {}, because Unpack takes a null payload as no
  // message.
  w.BeginObject().Key("Type").String(detail::kTypeNames[m.index()]).Key("Payload").BeginObject();
  std::visit(
      [&](const auto& record) {
        detail::forEachWrittenField(record, [&](std::string_view name, const auto& value) {
          w.Key(name);
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            w.String(value);
          } else {
            w.Uint(value);
          }
        });
      },
      m);
  w.EndObject().EndObject();
  return w.Take();
}

}  // namespace holvo::msg
