#include "support/inspector.h"

#include <boost/asio/co_spawn.hpp>

#include "client/views/web/serialize.h"
#include "support/drive.h"
#include "util/runtime.h"

namespace holvo::fuzz {
namespace asio = boost::asio;

namespace {

class FixedState final : public mvc::State {
 public:
  explicit FixedState(std::vector<mvc::Tunnel> tunnels) : tunnels_(std::move(tunnels)) {}
  // Real, empty metrics, as the model's state always has (the inspector's
  // /metrics route reads them).
  std::pair<std::shared_ptr<client::Counter>, std::shared_ptr<client::Histogram>> GetBytesInMetrics() override {
    return bytesIn_;
  }
  std::pair<std::shared_ptr<client::Counter>, std::shared_ptr<client::Histogram>> GetBytesOutMetrics() override {
    return bytesOut_;
  }
  std::string GetClientVersion() override { return "3.0"; }
  mvc::ConnStatus GetConnStatus() override { return mvc::ConnOnline; }
  std::pair<std::shared_ptr<client::Meter>, std::shared_ptr<client::Timer>> GetConnectionMetrics() override {
    return connections_;
  }
  std::vector<proto::ProtocolPtr> GetProtocols() override { return {}; }
  std::string GetServerVersion() override { return "2"; }
  std::vector<mvc::Tunnel> GetTunnels() override { return tunnels_; }
  mvc::UpdateStatus GetUpdateStatus() override { return mvc::UpdateIdle; }
  asio::awaitable<void> SetUpdateStatus(mvc::UpdateStatus) override { co_return; }

 private:
  std::vector<mvc::Tunnel> tunnels_;
  std::pair<std::shared_ptr<client::Counter>, std::shared_ptr<client::Histogram>> bytesIn_{
      std::make_shared<client::Counter>(), std::make_shared<client::Histogram>()};
  std::pair<std::shared_ptr<client::Counter>, std::shared_ptr<client::Histogram>> bytesOut_{
      std::make_shared<client::Counter>(), std::make_shared<client::Histogram>()};
  std::pair<std::shared_ptr<client::Meter>, std::shared_ptr<client::Timer>> connections_{
      std::make_shared<client::Meter>(), std::make_shared<client::Timer>()};
};

}  // namespace

// Runs the views' tasks on the shared context; a task that crashes is
// counted, and the fuzz target treats it as a finding.
class RecordingController final : public mvc::Controller {
 public:
  explicit RecordingController(std::vector<mvc::Tunnel> tunnels)
      : state_(std::make_shared<FixedState>(std::move(tunnels))) {}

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
