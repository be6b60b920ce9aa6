#include "conn/proxy.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <memory>

#include "conn/dial.h"
#include "conn/logged_conn.h"
#include "conn/tls.h"
#include "util/base64.h"
#include "util/format.h"
#include "util/text.h"

namespace holvo::conn {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using DialResult = util::Result<LoggedConnPtr>;

namespace {

constexpr std::size_t kReadChunk = 4096;
// A response head longer than this is not a proxy we can talk to.
constexpr std::size_t kMaxResponseHead = 64 * 1024;

// Basic credentials per RFC 7617: the user name and password as the user
// meant them (the URL's percent-escapes undone), joined by one colon; a
// user name alone has no colon.
std::string proxyCredentials(const boost::urls::url_view& url) {
  std::string userPass = url.user();
  if (url.has_password()) {
    userPass += ':';
    userPass += url.password();
  }
  return "Basic " + util::Base64Encode(userPass);
}

std::string connectHead(const std::string& addr, const std::string& credentials) {
  std::string head = "CONNECT " + addr + " HTTP/1.1\r\n";
  head += "Host: " + addr + "\r\n";
  head += "User-Agent: Mozilla/5.0 (compatible; holvo)\r\n";
  if (!credentials.empty()) head += "Proxy-Authorization: " + credentials + "\r\n";
  head += "\r\n";
  return head;
}

struct Status {
  unsigned code = 0;
  std::string text;  // "407 Proxy Authentication Required", as received
};

// Reads the proxy's response head, or fails. Whatever follows the head is
// dropped with the buffer.
using HeadResult = util::Result<Status>;

HeadResult headFailure(util::Error err) {
  HeadResult r;
  r.err = std::move(err);
  return r;
}

asio::awaitable<HeadResult> readResponseHead(Conn& conn) {
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT response has no body of ours to read
  std::string buffer;
  std::size_t used = 0;
  while (!parser.is_header_done()) {
    if (used >= kMaxResponseHead) co_return headFailure(util::Error("Proxy response head too long"));
    buffer.resize(used + kReadChunk);
    auto r = co_await conn.Read(asio::buffer(buffer.data() + used, kReadChunk));
    if (r.ec) co_return headFailure(util::Errorf("Reading proxy response: %s", r.ec.message()));
    used += r.n;
    boost::system::error_code ec;
    std::size_t consumed = parser.put(asio::buffer(buffer.data(), used), ec);
    if (ec == http::error::need_more) continue;
    if (ec) co_return headFailure(util::Errorf("Reading proxy response: %s", ec.message()));
    buffer.erase(0, consumed);
    used -= consumed;
  }
  const auto& response = parser.get();
  HeadResult head;
  head.value.code = response.result_int();
  head.value.text = std::to_string(head.value.code);
  if (!response.reason().empty()) head.value.text += " " + std::string(response.reason());
  co_return head;
}

}  // namespace

asio::awaitable<util::Result<LoggedConnPtr>> DialHttpProxy(std::string proxyUrl, std::string addr,
                                                           std::string type, const TlsConfig& tls,
                                                           std::chrono::milliseconds timeout) {
  auto startedAt = std::chrono::steady_clock::now();
  // The URL may hold a password: its text stays out of every message.
  auto parsed = boost::urls::parse_uri(proxyUrl);
  if (!parsed) co_return DialResult{nullptr, util::Errorf("Invalid proxy URL: %s", parsed.error().message())};
  const boost::urls::url_view& url = *parsed;

  std::string credentials;
  if (url.has_userinfo()) credentials = proxyCredentials(url);

  std::string scheme = util::AsciiLower(url.scheme());
  TlsConfig proxyTls;
  if (scheme == "https") {
    auto hostRoots = HostRootsTlsConfig(url.host_address());
    if (hostRoots.err) co_return DialResult{nullptr, hostRoots.err};
    proxyTls = std::move(hostRoots.value);
  } else if (scheme != "http") {
    co_return DialResult{nullptr, util::Errorf("Proxy URL scheme must be http or https, got: %s", scheme)};
  }

  auto dialled = co_await Dial(std::string(url.encoded_host_and_port()), std::move(type),
                               proxyTls.context ? &proxyTls : nullptr, timeout);
  if (dialled.err) co_return dialled;
  LoggedConnPtr conn = std::move(dialled.value);
  auto fail = [&conn](util::Error err) {
    conn->Close();
    return DialResult{nullptr, std::move(err)};
  };

  // The rest of the bound covers the proxy's TLS handshake and its answer:
  // past it the connection is closed, which ends the wait.
  // Timer and coroutine share the connection's strand; a firing that comes
  // after the answer finds `answered` set and leaves the connection be.
  struct Wait {
    bool answered = false, expired = false;
  };
  auto wait = std::make_shared<Wait>();
  asio::steady_timer deadline(conn->GetExecutor());
  if (timeout.count() > 0) {
    deadline.expires_at(startedAt + timeout);
    deadline.async_wait([conn, wait](boost::system::error_code ec) {
      if (ec || wait->answered) return;
      wait->expired = true;
      conn->Close();
    });
  }

  // A failed write shows up as the failed read of the answer.
  std::string head = connectHead(addr, credentials);
  co_await conn->Write(asio::buffer(head));

  auto status = co_await readResponseHead(*conn);
  wait->answered = true;
  deadline.cancel();
  if (wait->expired) co_return fail(util::Errorf("Reading proxy response: i/o timeout"));
  if (status.err) co_return fail(status.err);
  if (status.value.code != 200) {
    co_return fail(util::Errorf("Non-200 response from proxy server: %s", status.value.text));
  }

  // The end-to-end TLS names the tunnelled host, not the proxy.
  std::string host, port;
  SplitHostPort(addr, host, port);
  conn->setDialledHost(host);
  conn->StartTLS(tls);
  co_return DialResult{conn, {}};
}

}  // namespace holvo::conn
