/*
 * Turns client and tunnel records into the JSON stored in etcd and back, and derives the key a
 * client is stored under. Decoding goes through parseObject, then text or digest for each member,
 * and a failure at any step gives nullopt instead of an exception or a half-filled record.
 */
#include "cluster/records.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cluster/directory.h"
#include "util/base64.h"
#include "util/text.h"

namespace holvo::cluster {
namespace json = boost::json;

// SHA-256 gives 32 bytes, so 64 hex digits whatever the id's length, and a slash in an id cannot
// add a level to the etcd key.
std::string ClientKey(std::string_view id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The sizes must match first, as CRYPTO_memcmp reads the same number of bytes from both.
bool SameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// With an error code, parse reports bad JSON instead of throwing. Valid JSON that is no object,
// such as [1], is refused too.
std::optional<json::object> parseObject(std::string_view value) {
  boost::system::error_code ec;
  json::value v = json::parse(value, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// A string member, or nothing when it is missing or not a string.
std::optional<std::string> text(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// A missing member, one that is not a string and bad Base64 all end as nullopt.
std::optional<std::string> digest(const json::object& o, std::string_view name) {
  auto encoded = text(o, name);
  if (!encoded) return std::nullopt;
  auto decoded = util::Base64Decode(*encoded);
  if (decoded.err) return std::nullopt;
  return std::move(decoded.value);
}

}  // namespace

// The digest is raw bytes, which need not be valid UTF-8 as a JSON string must be: hence the
// Base64.
std::string EncodeClient(const ClientRecord& record) {
  return json::serialize(
      json::object{{"node", record.node}, {"token", util::Base64Encode(record.tokenDigest)}});
}

std::optional<ClientRecord> DecodeClient(std::string_view value) {
  auto o = parseObject(value);
  if (!o) return std::nullopt;
  auto node = text(*o, "node");
  auto token = digest(*o, "token");
  if (!node || !token) return std::nullopt;
  return ClientRecord{std::move(*node), std::move(*token)};
}

std::string EncodeTunnel(const TunnelRecord& record) {
  return json::serialize(json::object{{"client", record.client},
                                      {"protocol", record.protocol},
                                      {"auth", util::Base64Encode(record.authDigest)},
                                      {"request", record.request}});
}

std::optional<TunnelRecord> DecodeTunnel(std::string_view value) {
  auto o = parseObject(value);
  if (!o) return std::nullopt;
  auto client = text(*o, "client");
  auto protocol = text(*o, "protocol");
  auto auth = digest(*o, "auth");
  // These three are required; request is not, and reads as empty when it is missing or not a
  // string.
  if (!client || !protocol || !auth) return std::nullopt;
  return TunnelRecord{std::move(*client), std::move(*protocol), std::move(*auth),
                      text(*o, "request").value_or("")};
}

}  // namespace holvo::cluster
