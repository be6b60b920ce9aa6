// Secrets that holvod compares or hands out: auth tokens, basic-auth
// credentials and client ids.
#pragma once

#include <string>
#include <string_view>

namespace holvo::server {

// The SHA-256 digest of a secret, as raw bytes. Secrets are kept and
// compared only in this form, so comparing takes the same time whatever
// the secrets' lengths and contents.
std::string Digest(std::string_view secret);

// Compares two digests in constant time.
bool SameDigest(std::string_view a, std::string_view b);

// A client id: 16 bytes from the system's secure random source as 32
// lower-case hexadecimal digits. A client that presents its id on a new
// connection gets its tunnels back, so ids must not be guessable.
std::string NewClientId();

// A tag that tells clients apart in the log. The id is a bearer secret
// (it takes proxy connections and reserved names), so not one character
// of it is written anywhere: the tag comes from its digest.
std::string ClientTag(std::string_view id);

}  // namespace holvo::server
