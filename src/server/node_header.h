// What a node that forwards a visitor tells the tunnel's owner: which
// tunnel, whom it serves, and what was read from the visitor already (for
// http and https the head of the first request, which named the tunnel).
//
// On the wire: the link's version byte once, when the link opens (it
// makes the TLS handshake happen at once, not with the first visitor),
// then HTTP/2 with one CONNECT stream per visitor. The stream's headers
// carry the protocol, the tunnel's URL, the visitor's address and the
// length of what was read; those bytes are the stream's first data, the
// visitor's own bytes follow.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "conn/conn.h"
#include "mux/session.h"
#include "util/error.h"

namespace holvo::server {

inline constexpr unsigned char kNodeLinkVersion = 2;

inline constexpr const char* kProtocolHeader = "visitor-protocol";  // http, https or tcp
inline constexpr const char* kAlreadyReadHeader = "already-read";   // bytes that open the stream's data

struct ForwardedVisitor {
  std::string protocol;     // http, https or tcp
  std::string url;          // of the tunnel
  std::string visitorAddr;  // "ip:port" of the visitor, as the forwarding node saw it
  std::string alreadyRead;
};

// The headers of visitor's stream; alreadyRead goes as its first data.
mux::Headers NodeStreamHeaders(const ForwardedVisitor& visitor);

// A stream's headers read back, with how many bytes of it were read
// already (alreadyRead is left empty). Refused: an unknown protocol, no
// URL, a length that is not a number or is over maxAlreadyRead.
struct ForwardedStream {
  ForwardedVisitor visitor;
  std::size_t alreadyRead = 0;
};
util::Result<ForwardedStream> ParseNodeStreamHeaders(const mux::Headers& headers, std::size_t maxAlreadyRead);

// Reads exactly length bytes into `into`; what is held grows with the
// bytes that came, not with the length announced.
boost::asio::awaitable<util::Error> ReadAlreadyRead(conn::Conn& stream, std::size_t length,
                                                    std::string& into);

// Reads the version byte that opens a link.
boost::asio::awaitable<util::Error> ReadNodeLinkVersion(conn::Conn& link);

}  // namespace holvo::server
