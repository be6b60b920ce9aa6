// The answers holvod itself gives http and https visitors: when no tunnel
// serves their host, when a tunnel wants credentials, and when a tunnel's
// client does not connect in time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "conn/conn.h"

namespace holvo::server {

// A whole HTTP/1.1 response with a small HTML page; the title is escaped.
// extraHeaders are complete header lines, each ended by CRLF.
std::string ErrorResponse(int status, std::string_view reason, std::string_view title,
                          std::string_view extraHeaders = {});

std::string NotFoundResponse(std::string_view host);
std::string UnauthorizedResponse();
std::string UnavailableResponse(std::string_view url);
std::string BadRequestResponse(std::string_view why);
// For a request, on a visitor's connection to one tunnel, that names
// another host.
std::string MisdirectedResponse(std::string_view host);

// Writes the response, lets the visitor finish sending for at most
// linger (so that closing does not reset the connection under the page)
// and closes the connection.
boost::asio::awaitable<void> RespondAndClose(conn::ConnPtr visitor, std::string response,
                                             std::chrono::milliseconds linger);

}  // namespace holvo::server
