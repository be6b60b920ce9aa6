/*
 * Builds complete error responses as strings and sends one on a visitor's connection. The named
 * answers pass a status, a reason and a title to ErrorResponse, which adds the headers and the
 * page. RespondAndClose then writes the finished text and ends the connection.
 */
#include "server/pages.h"

#include <boost/asio/buffer.hpp>

#include "conn/linger.h"
#include "util/format.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

std::string escapeHtml(std::string_view text) {
  std::string out;
  // Each input character is looked at once, so an ampersand written as part of an entity is not
  // escaped again.
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string ErrorResponse(int status, std::string_view reason, std::string_view title,
                          std::string_view extraHeaders) {
  // The body is built first because Content-Length counts its bytes after escaping. Only the title
  // is escaped; reason and extraHeaders go in as they are.
  std::string body = util::Sprintf("<html><body><h2>%s</h2></body></html>\n", escapeHtml(title));
  return util::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n%sConnection: "
      "close\r\n\r\n%s",
      status, reason, body.size(), extraHeaders, body);
}

std::string NotFoundResponse(std::string_view host) {
  return ErrorResponse(404, "Not Found", util::Sprintf("Tunnel %s not found", host));
}

std::string UnauthorizedResponse() {
  return ErrorResponse(401, "Unauthorized", "Authorization required",
                       "WWW-Authenticate: Basic realm=\"holvo\"\r\n");
}

std::string UnavailableResponse(std::string_view url) {
  return ErrorResponse(502, "Bad Gateway", util::Sprintf("Tunnel %s unavailable", url));
}

std::string MisdirectedResponse(std::string_view host) {
  return ErrorResponse(421, "Misdirected Request",
                       util::Sprintf("This connection does not serve %s: open a new one", host));
}

std::string BadRequestResponse(std::string_view why) {
  return ErrorResponse(400, "Bad Request", util::Sprintf("Bad request: %s", why));
}

asio::awaitable<void> RespondAndClose(conn::ConnPtr visitor, std::string response,
                                      std::chrono::milliseconds linger) {
  // The response is a by-value parameter held in the coroutine's frame, so the buffer stays valid
  // while the write is suspended.
  conn::IoResult w = co_await visitor->Write(asio::buffer(response));
  if (!w.ec) co_await conn::Linger(visitor, linger);
  visitor->Close();
}

}  // namespace holvo::server
