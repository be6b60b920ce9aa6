// The credentials of an Authorization header, as holvod checks them for a
// tunnel that asked for basic auth. Whatever the header decodes to, the
// same credentials written by a client must decode to it again.
#include <openssl/evp.h>

#include <string>

#include "server/http_front.h"
#include "support/drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvo;
  std::string_view header = fuzz::Bytes(data, size);
  std::optional<std::string> credentials = server::BasicCredentials(header);
  // Empty credentials have no encoding of their own to write.
  if (!credentials || credentials->empty()) return 0;
  std::string encoded(4 * ((credentials->size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(credentials->data()),
                          static_cast<int>(credentials->size()));
  encoded.resize(static_cast<std::size_t>(n));
  std::optional<std::string> again = server::BasicCredentials("Basic " + encoded);
  if (!again || *again != *credentials) fuzz::Fail("credentials do not survive being written again: " + encoded);
  return 0;
}
