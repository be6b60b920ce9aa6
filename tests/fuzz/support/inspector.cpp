#include "support/inspector.h"

#include <boost/asio/co_spawn.hpp>

#include "client/views/web/serialize.h"
#include "support/drive.h"
#include "support/fake_state.h"
#include "util/runtime.h"

namespace holvo::fuzz {
namespace asio = boost::asio;

// Runs the views' tasks on the shared context; a task that crashes is
// counted, and the fuzz target treats it as a finding.
class RecordingController final : public mvc::Controller {
 public:
  explicit RecordingController(std::vector<mvc::Tunnel> tunnels)
      : state_(std::make_shared<test::FakeState>(std::move(tunnels))) {}

  std::string GetWebInspectAddr() override { return "http://127.0.0.1:4040"; }
  void Go(Task task) override { Go(std::move(task), util::Executor()); }
  void Go(Task task, asio::any_io_executor executor) override {
    asio::co_spawn(executor, task(), [this](std::exception_ptr e) {
      if (e) ++crashes;
    });
  }
  asio::awaitable<void> PlayRequest(mvc::Tunnel, std::string) override {
    ++replays;
    co_return;
  }
  asio::awaitable<void> Shutdown(std::string) override { co_return; }
  asio::awaitable<mvc::StatePtr> State() override { co_return state_; }
  asio::awaitable<void> Update(mvc::StatePtr) override { co_return; }
  std::shared_ptr<util::Broadcast<mvc::StatePtr>> Updates() override { return nullptr; }

  std::atomic<std::size_t> replays{0}, crashes{0};

 private:
  mvc::StatePtr state_;
};

std::size_t Inspector::Replays() const { return ctl->replays.load(); }
std::size_t Inspector::Crashes() const { return ctl->crashes.load(); }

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
  in->ctl = std::make_shared<RecordingController>(std::vector<mvc::Tunnel>{tunnel});
  in->view = web::NewWebView(in->ctl, "127.0.0.1:0");
  in->http = proto::NewHttp();
  in->httpView = in->view->NewHttpView(in->http);
  tunnel.Protocol = in->http;

  proto::HttpTxnPtr txn = capturedRequest(tunnel);
  RunShared([](std::shared_ptr<proto::Http> http, proto::HttpTxnPtr t) -> asio::awaitable<void> {
    co_await http->Txns->In(t);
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
