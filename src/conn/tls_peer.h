// Checking the peer of a client TLS layer: which name its certificate must
// be valid for, and why a handshake that refused it failed.
#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <string>

#include "conn/tls.h"

namespace holvo::conn {

// The error category of certificate verification failures; the value is
// OpenSSL's verify result and the message its text, e.g.
// "certificate verify failed: certificate has expired".
const boost::system::error_category& TlsVerifyCategory();

// Sets a client layer up to verify its peer for config's server name (or
// dialledHost when the config names none), and to resume and store
// sessions through slot, which must outlive ssl. Without any name the
// certificate could not be checked: the error refuses the handshake.
boost::system::error_code ConfigureClientTls(SSL* ssl, const TlsConfig& config,
                                             const std::string& dialledHost, TlsSessionSlot& slot);

// A failed handshake whose cause was the peer's certificate reports why the
// certificate was refused instead of OpenSSL's generic text.
boost::system::error_code ExplainHandshakeError(boost::system::error_code ec, SSL* ssl);

}  // namespace holvo::conn
