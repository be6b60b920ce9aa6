// holvod's development certificate and key, compiled into the program so
// that a holvod copied anywhere starts with its defaults. The certificate
// is for localhost, 127.0.0.1 and a few tunnel hosts under localhost,
// signed by the development CA that holvo trusts; its key is public (it is
// in the source tree), so it is for local development only.
#pragma once

#include <string_view>

namespace holvo::server {

std::string_view DevCertificatePem();
std::string_view DevKeyPem();

}  // namespace holvo::server
