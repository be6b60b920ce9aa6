// A request to the web inspector, from its bytes on: parsed as the
// inspector's server parses it, its Host checked, and routed to the page,
// the static files, the feed, the redirect or the replay form, whose
// answer is then finished as the server finishes it. A replay may only
// ever come from the inspector's own page.
//
// Input: the request's bytes; "@ID@" stands for the id of a captured
// request that the inspector keeps for replay (16 characters: a body that
// holds it counts them so in its Content-Length).
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>

#include "client/views/web/form.h"
#include "client/views/web/router.h"
#include "client/views/web/security.h"
#include "client/views/web/server.h"
#include "support/drive.h"
#include "support/inspector.h"
#include "util/runtime.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace holvo;
namespace web = holvo::client::views::web;

std::string withId(std::string_view bytes, const std::string& id) {
  std::string out;
  for (;;) {
    std::size_t at = bytes.find("@ID@");
    out += bytes.substr(0, at);
    if (at == std::string_view::npos) return out;
    out += id;
    bytes.remove_prefix(at + 4);
  }
}

asio::awaitable<void> serve(fuzz::Inspector& in, web::Exchange& ex) {
  beast::tcp_stream stream(util::Executor());  // never connected: a feed's handshake fails on it
  ex.stream = &stream;
  (void)co_await in.view->KnownHost(ex.request);
  in.TakeReplays();  // those of earlier inputs
  co_await in.view->router->Serve(ex);
  if (in.TakeReplays() != 0 &&
      !web::CheckStateChange(ex.request, web::ServedOrigins(ex.request[http::field::host], {in.tunnelUrl})).empty()) {
    fuzz::Fail("a replay was made for a page of another site, or without the inspector's header");
  }
  if (!ex.hijacked) web::FinishResponse(ex.request, ex.response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Inspector& in = fuzz::TheInspector();
  std::string bytes = withId(fuzz::Bytes(data, size), in.replayableId);

  http::request_parser<http::string_body> parser;  // the server's limits: its defaults
  parser.eager(true);
  beast::error_code ec;
  std::size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == http::error::need_more && n == 0) break;
    if (ec && ec != http::error::need_more) return 0;  // the server answers 400
    used += n;
  }
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }
  web::Exchange ex{parser.release()};
  fuzz::RunShared(serve(in, ex));
  if (in.Crashes() != 0) fuzz::Fail("a task of the inspector crashed");
  return 0;
}
