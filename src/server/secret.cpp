#include "server/secret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace holvo::server {

std::string Digest(std::string_view secret) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

bool SameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string NewClientId() {
  unsigned char bytes[16];
  // Without a working secure random source no id would be safe to hand
  // out: that is a crash, not an error a caller could handle.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("secure random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

std::string ClientTag(std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digest = Digest(id);
  std::string tag;
  for (std::size_t i = 0; i < 4; ++i) {
    auto b = static_cast<unsigned char>(digest[i]);
    tag += kHex[b >> 4];
    tag += kHex[b & 0xf];
  }
  return tag;
}

}  // namespace holvo::server
