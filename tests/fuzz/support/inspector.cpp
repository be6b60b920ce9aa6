/*
 * Builds the one inspector that the web fuzz targets share and feeds it a single made-up GET. The
 * controller, the web view and the HTTP view come first; then the GET is published on the Http
 * object's Txns, and the shared context runs until the transaction carries a serialized record.
 * The id of that record is what a fuzzed replay form can name.
 */
#include "support/inspector.h"

#include <boost/asio/co_spawn.hpp>

#include "client/views/web/serialize.h"
#include "support/drive.h"
#include "util/runtime.h"

namespace holvo::fuzz {
namespace asio = boost::asio;

std::size_t Inspector::TakeReplays() const { return ctl->TakeReplays().size(); }
std::size_t Inspector::Crashes() const { return ctl->Crashes(); }

namespace {

// A captured GET, published as the capture would, so that the view keeps
// a record that the replay form can name.
proto::HttpTxnPtr capturedRequest(const mvc::Tunnel& tunnel) {
  auto req = std::make_shared<proto::HttpRequest>();
  req->Method = "GET";
  req->RequestURI = "/a?b=1";
  req->URL.Scheme = "http";
  req->URL.Host = "demo.localhost";
  req->URL.Path = "/a";
  req->URL.RawQuery = "b=1";
  req->Host = "demo.localhost";
  req->header["Accept"] = {"*/*"};
  auto txn = std::make_shared<proto::HttpTxn>();
  txn->Req = req;
  txn->Start = std::chrono::system_clock::now();
  txn->ConnUserCtx = mvc::ConnectionContext{tunnel, "192.0.2.7"};
  return txn;
}

Inspector* make() {
  auto* in = new Inspector();  // lives as long as the process, like the program's
  in->tunnelUrl = "http://demo.localhost:8080";
  mvc::Tunnel tunnel{in->tunnelUrl, nullptr, "127.0.0.1:3000"};
  in->ctl = std::make_shared<test::FakeController>(std::make_shared<test::FakeState>(std::vector{tunnel}));
  in->view = web::NewWebView(in->ctl, "127.0.0.1:0");
  in->http = proto::NewHttp();
  in->httpView = in->view->NewHttpView(in->http);
  // Set before capturedRequest copies the tunnel into the transaction; the controller's state took
  // its own copy earlier, without this.
  tunnel.Protocol = in->http;

  proto::HttpTxnPtr txn = capturedRequest(tunnel);
  // Both values are parameters because a coroutine copies those into its frame, while captures
  // would stay behind in the closure.
  RunShared([](std::shared_ptr<proto::Http> http, proto::HttpTxnPtr t) -> asio::awaitable<void> {
    co_await http->Txns->In(std::make_shared<const std::vector<proto::HttpTxnPtr>>(1, t));
  }(in->http, txn));
  RunSharedUntil([&] { return txn->UserCtx->has_value(); });
  in->replayableId = std::any_cast<std::shared_ptr<web::SerializedTxn>>(*txn->UserCtx)->Id;
  return in;
}

}  // namespace

Inspector& TheInspector() {
  static Inspector* in = make();
  return *in;
}

}  // namespace holvo::fuzz
