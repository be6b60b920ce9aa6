#include "server/secret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "util/text.h"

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
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string ClientTag(std::string_view id) {
  return util::HexEncode(std::string_view(Digest(id)).substr(0, 4));
}

}  // namespace holvo::server
