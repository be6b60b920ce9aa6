/*
 * Tests the terminal dashboard without a terminal, by drawing into a MemoryScreen and reading its
 * rows back. The first tests cover pure helpers for texts and colours. The later ones build a
 * Dashboard, in which a FakeController supplies the state and the view draws from tasks on the I/O
 * pool while the test thread watches. Drawing is asynchronous, so a test that changes something
 * has to poll with WaitFor until the expected rows are there. HTTP rows are fed by publishing
 * transactions on the protocol's Txns broadcast.
 */
#include "client/views/term/view.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <functional>
#include <future>
#include <thread>

#include "client/views/term/http.h"
#include "client/views/term/inert.h"
#include "support/fake_state.h"
#include "support/run_async.h"
#include "util/runtime.h"

namespace holvo::client::views::term {
namespace {

namespace asio = boost::asio;

TEST(TruncatePath, KeepsAtMost25CharactersAnd25Bytes) {
  const std::string twoByte = "\xc3\xa9";  // é
  std::string forty;
  // Twenty characters of two bytes make 40 bytes. That is within 25 characters but over 25 bytes,
  // and a cut at byte 25 would split the 13th character, so 12 characters or 24 bytes remain.
  for (int i = 0; i < 20; ++i) forty += twoByte;
  std::string expected12;
  for (int i = 0; i < 12; ++i) expected12 += twoByte;
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/", "/"},
      {"/" + std::string(30, 'a'), "/" + std::string(24, 'a')},
      {forty, expected12},
      // Short in characters but long in bytes, with a stray byte before the
      // 25-byte limit: cut just before it.
      {twoByte + twoByte + "\xff" + forty.substr(0, 30), twoByte + twoByte},
      // More than 25 characters with a stray byte: it becomes U+FFFD first.
      {"\xff" + std::string(30, 'b'), "\xef\xbf\xbd" + std::string(22, 'b')},
  };
  // In the last case the stray byte first grows into the three bytes of U+FFFD. That leaves room
  // for 22 of the 30 letters: 3 + 22 = 25 bytes.
  for (const auto& c : cases) EXPECT_EQ(truncatePath(c.path), c.want) << c.path;
}

// Controls below 0x20 move up by 0x2400, so 0x1B becomes 0x241B, and 0x7F has a symbol of its own.
// The range 0x80 to 0x9F, surrogates and values above 0x10FFFF become U+FFFD, while 0xA0, just
// past that range, is left as it is.
TEST(InertRune, ControlsBecomeVisibleStandIns) {
  struct {
    std::uint32_t in, want;
  } cases[] = {
      {0x00, 0x2400}, {0x07, 0x2407}, {0x1B, 0x241B}, {0x1F, 0x241F}, {0x7F, 0x2421},
      {0x80, 0xFFFD}, {0x9B, 0xFFFD}, {0x9F, 0xFFFD}, {0xD800, 0xFFFD}, {0x110000, 0xFFFD},
      {' ', ' '},     {'~', '~'},     {0xA0, 0xA0},   {0xE9, 0xE9},     {0x1F600, 0x1F600},
  };
  for (const auto& c : cases) EXPECT_EQ(InertRune(c.in), c.want) << std::hex << c.in;
}

TEST(UpdateMessage, BarAndTexts) {
  EXPECT_EQ(updateMessage(mvc::UpdateIdle), "");
  EXPECT_EQ(updateMessage(mvc::UpdateUpdating), "holvo is updating");
  EXPECT_EQ(updateMessage(mvc::UpdateRestart), "holvo has updated: restart holvo for the new version");
  EXPECT_EQ(updateMessage(mvc::UpdateAvailable), "new version available at https://holvo.dev");
  // Numbers outside the named states are percentages, drawn on a bar 25 cells wide and rounded up.
  // 50 gives 12.5 and so 13 marks, and 1 gives 0.25 and so already one mark.
  EXPECT_EQ(updateMessage(50), "Downloading update: [" + std::string(13, '#') + std::string(12, ' ') + "]");
  EXPECT_EQ(updateMessage(1), "Downloading update: [#" + std::string(24, ' ') + "]");
  EXPECT_EQ(updateMessage(100), "Downloading update: [" + std::string(25, '#') + "]");
}

TEST(ConnStatusRepr, TextsAndColours) {
  EXPECT_EQ(connStatusRepr(0).text, "connecting");
  EXPECT_EQ(connStatusRepr(0).color, kCyan);
  EXPECT_EQ(connStatusRepr(1).text, "reconnecting");
  EXPECT_EQ(connStatusRepr(1).color, kRed);
  EXPECT_EQ(connStatusRepr(2).text, "online");
  EXPECT_EQ(connStatusRepr(2).color, kGreen);
  // 7 is no known status, and the function has to answer with a neutral text and colour instead of
  // failing.
  EXPECT_EQ(connStatusRepr(7).text, "unknown");
  EXPECT_EQ(connStatusRepr(7).color, kWhite);
}

TEST(StatusColor, ByClass) {
  EXPECT_EQ(statusColor("200 OK"), kWhite);
  EXPECT_EQ(statusColor("101 Switching Protocols"), kWhite);
  EXPECT_EQ(statusColor("301 Moved Permanently"), kCyan);
  EXPECT_EQ(statusColor("404 Not Found"), kYellow);
  EXPECT_EQ(statusColor("502 Bad Gateway"), kRed);
}

using test::FakeState;

// Stands in for the controller with a single state object that the test can change directly.
// Update passes a state to the same broadcast that the view can obtain through Updates(), so a
// test can publish just as the model would.
class FakeController : public mvc::Controller {
 public:
  explicit FakeController(std::shared_ptr<FakeState> s) : state(std::move(s)) {}
  std::shared_ptr<FakeState> state;
  std::shared_ptr<util::Broadcast<mvc::StatePtr>> updates = util::Broadcast<mvc::StatePtr>::NewBroadcast(util::Executor());
  // Fulfilled by Shutdown(message). A promise takes a value only once, so a second Shutdown on the
  // same controller would throw.
  std::promise<std::string> quit;

  std::string GetWebInspectAddr() override { return "http://127.0.0.1:4040"; }
  void Go(Task task) override { Go(std::move(task), util::Executor()); }
  void Go(Task task, asio::any_io_executor ex) override {
    // co_spawn keeps the function object alive for as long as the task runs.
    asio::co_spawn(ex, [task = std::move(task)]() -> asio::awaitable<void> { co_await task(); }, asio::detached);
  }
  asio::awaitable<void> PlayRequest(mvc::Tunnel, std::string) override { co_return; }
  asio::awaitable<void> Shutdown(std::string message) override {
    quit.set_value(message);
    co_return;
  }
  asio::awaitable<mvc::StatePtr> State() override { co_return state; }
  asio::awaitable<void> Update(mvc::StatePtr s) override { co_await updates->In(s); }
  std::shared_ptr<util::Broadcast<mvc::StatePtr>> Updates() override { return updates; }
};

// The dashboard draws from its own tasks; wait (bounded) until the screen
// shows what a redraw produces.
bool WaitFor(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tried before the clock, so one that already holds returns at once. On a
  // timeout the caller gets false and can print what the screen really showed.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the operation on the pool and blocks the calling thread until it has a result. It is meant
// for the test thread: a pool thread that waited here would be missing from the pool that has to
// do the work.
template <class T>
T RunOnPool(asio::awaitable<T> op) {
  return test::RunOn(util::Executor(), std::move(op));
}

// Members are built in the order of declaration, and ctl is made from state, so state must stay
// above it. The tunnels are filled in before the view exists, which means the first frame already
// shows them.
struct Dashboard {
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::shared_ptr<FakeController> ctl = std::make_shared<FakeController>(state);
  std::shared_ptr<MemoryScreen> screen = std::make_shared<MemoryScreen>(80, 24);
  std::shared_ptr<TermView> view;

  explicit Dashboard(int tunnels) {
    state->serverVersion = "3.1";
    // The view draws on this pool, so without running threads the wait for the first flush below
    // would time out.
    util::StartIoThreads(2);
    for (int i = 0; i < tunnels; ++i) {
      state->tunnels.push_back({"http://t" + std::to_string(i) + ".localhost:8080", nullptr, "127.0.0.1:300" + std::to_string(i)});
    }
    view = TermView::New(ctl, screen, false);
    // The first frame is drawn row after row on the dashboard's task: it is
    // whole once flushed, not when some row appears.
    EXPECT_TRUE(WaitFor([this] { return screen->Flushes() > 0; }));
  }
  // Waits for the view's shutdown while the controller and the screen still exist. A test may have
  // shut the view down already, so Shutdown has to accept a second call.
  ~Dashboard() { RunOnPool(view->Shutdown()); }
};

// Puts the value at column 30: "Version" has 7 characters and gets 23 spaces. The label must not
// be longer than 30, as the unsigned subtraction would wrap round to a huge count.
std::string Row(const std::string& label, const std::string& value) {
  return label + std::string(30 - label.size(), ' ') + value;
}

TEST(TermView, LayoutFollowsTheTunnelCount) {
  for (int n : {0, 1, 4}) {
    Dashboard d(n);
    auto& s = *d.screen;
    EXPECT_EQ(s.Text(0).substr(0, 5), "holvo");
    // The hint is 16 characters long and is set flush right: 64 + 16 = 80, the width of the
    // screen.
    EXPECT_EQ(s.Text(0).substr(64), "(Ctrl+C to quit)");
    // Fg takes the column first and then the row, whereas Text takes just a row.
    EXPECT_EQ(s.Fg(0, 0), kBlue | kBold);
    EXPECT_EQ(s.Text(2), Row("Tunnel Status", "online"));
    EXPECT_EQ(s.Fg(0, 2), kGreen);
    EXPECT_EQ(s.Text(3), Row("Version", "3.0/3.1"));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(s.Text(4 + i), Row("Forwarding", d.state->tunnels[static_cast<std::size_t>(i)].PublicUrl + " -> " +
                                                     d.state->tunnels[static_cast<std::size_t>(i)].LocalAddr));
    }
    // The tunnel rows push the rest down. With 4 tunnels they fill rows 4 to 7, and this row moves
    // to 8, followed by the two counters in 9 and 10.
    EXPECT_EQ(s.Text(4 + n), Row("Web Interface", "http://127.0.0.1:4040")) << n;
    EXPECT_EQ(s.Text(5 + n), Row("# Conn", "0")) << n;
    EXPECT_EQ(s.Text(6 + n), Row("Avg Conn Time", "0.00ms")) << n;
  }
}

TEST(TermView, TextsFromOutsideReachNoCellAsControls) {
  Dashboard d(0);
  // A public URL as a hostile server might name it: OSC 2, CSI, C1 CSI.
  d.state->tunnels = {{"http://a\x1b]2;x\x07.example", nullptr, "127.0.0.1:1\x1b[2J\xc2\x9b"}};
  RunOnPool(d.view->Redraw());
  auto& s = *d.screen;
  // Awaited whole: the row is drawn a cell at a time on the view's loop.
  const std::string forwarding = Row("Forwarding", "http://a\u241b]2;x\u2407.example -> 127.0.0.1:1\u241b[2J\ufffd");
  EXPECT_TRUE(WaitFor([&] { return s.Text(4) == forwarding; })) << s.Text(4);

  auto http = proto::NewHttp();
  // The last two arguments place the list at column 0, row 12. Its heading takes rows 12 and 13,
  // and the newest request stands in row 15.
  auto list = newTermHttpView(d.ctl, d.view, http, 0, 12);
  auto req = std::make_shared<proto::HttpRequest>();
  req->Method = "G\x1b[H";
  req->URL.Path = "/\x1b]52;c;eA==\x07\x7f";
  auto txn = std::make_shared<proto::HttpTxn>();
  txn->Req = req;
  RunOnPool(http->Txns->In(std::make_shared<const std::vector<proto::HttpTxnPtr>>(1, txn)));
  auto resp = std::make_shared<proto::HttpResponse>();
  resp->Status = "200 \x1b[1;1HOK\r";
  // A copy is changed instead of the transaction published before, which the view may still be
  // reading. The request pointer is shared, and the status has to appear in the same row as that
  // request.
  auto done = std::make_shared<proto::HttpTxn>(*txn);
  done->Resp = resp;
  RunOnPool(http->Txns->In(std::make_shared<const std::vector<proto::HttpTxnPtr>>(1, done)));
  const std::string row = "G\u241b[H /\u241b]52;c;eA==\u2407\u2421           200 \u241b[1;1HOK\u240d";
  EXPECT_TRUE(WaitFor([&] { return s.Text(15) == row; })) << s.Text(15);
}

TEST(TermView, ShutdownGivesTheTerminalBackAndLaterFlushesReturn) {
  Dashboard d(0);
  RunOnPool(d.view->Shutdown());
  EXPECT_TRUE(d.screen->Closed());
  RunOnPool(d.view->Flush());  // does not wait for a render task that is gone
  // A publication after shutdown does not wait on the dashboard.
  RunOnPool(d.ctl->Update(d.state));
}

TEST(HttpView, ListsRequestsNewestFirstWithColouredStatus) {
  Dashboard d(0);
  auto http = proto::NewHttp();
  auto list = newTermHttpView(d.ctl, d.view, http, 0, 12);
  // Publishes a request as the capture does: first without a response, then as a copy that has
  // one. With an empty status the second step is left out and the request stays unanswered.
  auto publish = [&](const std::string& path, const std::string& status) {
    auto req = std::make_shared<proto::HttpRequest>();
    req->Method = "GET";
    req->URL.Path = path;
    auto first = std::make_shared<proto::HttpTxn>();
    first->Req = req;
    RunOnPool(http->Txns->In(std::make_shared<const std::vector<proto::HttpTxnPtr>>(1, first)));
    if (status.empty()) return;
    auto resp = std::make_shared<proto::HttpResponse>();
    resp->Status = status;
    auto second = std::make_shared<proto::HttpTxn>(*first);
    second->Resp = resp;
    RunOnPool(http->Txns->In(std::make_shared<const std::vector<proto::HttpTxnPtr>>(1, second)));
  };
  publish("/a", "404 Not Found");
  publish("/b", "");
  publish("/c", "200 OK");
  publish("/d", "502 Bad Gateway");
  auto& s = *d.screen;
  // The frame that shows /d's status is the last one; its rows are drawn
  // from the top, so it is whole once its bottom row is.
  const std::string bottom = "GET /a" + std::string(24, ' ') + "404 Not Found";
  // Row 15 holds the newest request, /d, and row 18 the oldest, /a. ASSERT stops the test if the
  // frame does not come, as the checks below would then just repeat that failure.
  ASSERT_TRUE(WaitFor([&] { return s.Text(15).find("502") != std::string::npos && s.Text(18) == bottom; }))
      << s.Text(15) << "\n" << s.Text(18);
  EXPECT_EQ(s.Text(12), "HTTP Requests");
  EXPECT_EQ(s.Text(13), "-------------");
  EXPECT_EQ(s.Text(15), "GET /d" + std::string(24, ' ') + "502 Bad Gateway");
  EXPECT_EQ(s.Fg(30, 15), kRed);
  EXPECT_EQ(s.Text(16), "GET /c" + std::string(24, ' ') + "200 OK");
  // The unanswered request shows no status, and the comparison also shows that Text leaves off the
  // blanks at the end of a row.
  EXPECT_EQ(s.Text(17), "GET /b");
  EXPECT_EQ(s.Fg(30, 18), kYellow);
}

}  // namespace
}  // namespace holvo::client::views::term
