// What a node that forwards a visitor tells the tunnel's owner on their
// link, before the visitor's own bytes: which tunnel, whom it serves, and
// what was read from the visitor already (for http and https the head of
// the first request, which named the tunnel).
//
// On the wire: the link's version byte once, when the link opens (it
// makes the TLS handshake happen at once, not with the first visitor),
// then per visitor a header of 4 bytes (big-endian) giving the length of
// a JSON object, the object, 4 more bytes giving the length of what was
// read, and those bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "conn/conn.h"
#include "util/error.h"

namespace holvo::server {

inline constexpr unsigned char kNodeLinkVersion = 1;

struct ForwardedVisitor {
  std::string protocol;     // http, https or tcp
  std::string url;          // of the tunnel
  std::string visitorAddr;  // "ip:port" of the visitor, as the forwarding node saw it
  std::string alreadyRead;
};

std::string EncodeNodeHeader(const ForwardedVisitor& visitor);

// Reads one header. Lengths over the bounds are refused before their
// bytes are read; what is read grows with the bytes that came.
boost::asio::awaitable<util::Result<ForwardedVisitor>> ReadNodeHeader(conn::Conn& link, std::size_t maxFields,
                                                                      std::size_t maxAlreadyRead);

// Reads the version byte that opens a link.
boost::asio::awaitable<util::Error> ReadNodeLinkVersion(conn::Conn& link);

}  // namespace holvo::server
