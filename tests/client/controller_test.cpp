/*
 * Drives a real controller with a fake model and fake views, and checks the order in which it
 * makes, feeds and shuts them down. Rig wires them together; Start runs the controller in the
 * background, a test then calls Update, PlayRequest, Go or Shutdown, and Finished waits for Run to
 * end and rethrows what escaped from it. The fakes write what they do into one shared Journal, and
 * the quit message goes to a string stream. Shutdown must be requested, by the test or by a crash,
 * before Finished is awaited, or Run has no reason to end.
 */
#include "client/controller.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>
#include <stdexcept>

#include "proto/http.h"
#include "support/run_async.h"

namespace holvo::client {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
using boost::system::error_code;

// Posts the rest of the caller to the executor, so that work already queued gets its turn. The
// polling loops below use it in place of timers.
asio::awaitable<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, use_awaitable); }

// What the fakes did, in order.
using Journal = std::vector<std::string>;

// Being both Model and State, it can publish itself, and tests can tell states apart by comparing
// pointers. It must be owned by a shared_ptr, since Run calls shared_from_this.
class FakeModel : public mvc::Model, public mvc::State, public std::enable_shared_from_this<FakeModel> {
 public:
  // With Idle, Run returns at once; the controller must carry on until it is told to shut down.
  enum Behaviour { Idle, Publish, CrashOnRun, CrashOnReplay };

  FakeModel(std::shared_ptr<Journal> journal, Behaviour behaviour) : journal_(std::move(journal)), behaviour_(behaviour) {}

  // Weak, so that the model does not keep the controller alive.
  std::weak_ptr<mvc::Controller> ctl;
  std::vector<proto::ProtocolPtr> protocols;

  asio::awaitable<void> Run() override {
    journal_->push_back("model run");
    if (behaviour_ == CrashOnRun) throw std::runtime_error("boom");
    // Keeps publishing, like a model whose connections go on during the
    // shutdown; Update may well never return once a listener has stopped.
    while (behaviour_ == Publish) {
      if (auto c = ctl.lock()) co_await c->Update(shared_from_this());
      // Gives other tasks a turn even when Update completes without waiting. The loop has no exit
      // of its own, so the controller's Run cannot depend on this one returning.
      co_await Yield();
    }
  }
  asio::awaitable<void> PlayRequest(mvc::Tunnel tunnel, std::string payload) override {
    // Recorded before the possible throw, so a crashing replay leaves its trace too.
    journal_->push_back("replay " + tunnel.PublicUrl + " " + payload);
    if (behaviour_ == CrashOnReplay) throw std::runtime_error("boom");
    co_return;
  }
  asio::awaitable<void> Shutdown() override {
    journal_->push_back("model shutdown");
    co_return;
  }

  std::pair<std::shared_ptr<Counter>, std::shared_ptr<Histogram>> GetBytesInMetrics() override { return {}; }
  std::pair<std::shared_ptr<Counter>, std::shared_ptr<Histogram>> GetBytesOutMetrics() override { return {}; }
  std::string GetClientVersion() override { return "3.0"; }
  mvc::ConnStatus GetConnStatus() override { return mvc::ConnConnecting; }
  std::pair<std::shared_ptr<Meter>, std::shared_ptr<Timer>> GetConnectionMetrics() override { return {}; }
  std::vector<proto::ProtocolPtr> GetProtocols() override { return protocols; }
  std::string GetServerVersion() override { return ""; }
  std::vector<mvc::Tunnel> GetTunnels() override { return {}; }
  mvc::UpdateStatus GetUpdateStatus() override { return mvc::UpdateIdle; }
  asio::awaitable<void> SetUpdateStatus(mvc::UpdateStatus) override { co_return; }

 private:
  std::shared_ptr<Journal> journal_;
  Behaviour behaviour_;
};

// A view that registers its listener while it is made, as the real ones do,
// and reads states until it is shut down; then it stops reading without
// leaving the hub, as the dashboard's render task does.
class FakeView : public mvc::ParentView, public std::enable_shared_from_this<FakeView> {
 public:
  enum Behaviour { Reads, CrashOnShutdown };

  // Starting is separate from constructing because start calls shared_from_this, which throws
  // until a shared_ptr owns the object.
  static std::shared_ptr<FakeView> Make(std::string name, std::shared_ptr<mvc::Controller> ctl,
                                        std::shared_ptr<Journal> journal, asio::any_io_executor ex,
                                        Behaviour behaviour = Reads) {
    auto v = std::make_shared<FakeView>(std::move(name), ctl, std::move(journal), ex, behaviour);
    v->start();
    return v;
  }

  FakeView(std::string name, std::shared_ptr<mvc::Controller> ctl, std::shared_ptr<Journal> journal,
           asio::any_io_executor ex, Behaviour behaviour)
      : name_(std::move(name)), ctl_(ctl), journal_(std::move(journal)), ex_(ex), behaviour_(behaviour) {
    journal_->push_back("made " + name_);
    // Registration happens inside the constructor, before the maker returns, so a state published
    // after that cannot be missed while the reading task has yet to run.
    listener_ = ctl->Updates()->RegNow();
  }

  // States received, each with whether the controller already held it then.
  std::vector<std::pair<mvc::StatePtr, bool>> seen;

  mvc::ViewPtr NewHttpView(std::shared_ptr<proto::Http> http) override {
    // Without an HTTP wrapper there is no sub-view.
    if (!http) return nullptr;
    return Make(name_ + " http", ctl_.lock(), journal_, ex_);
  }

  asio::awaitable<void> Shutdown() override {
    journal_->push_back("shutdown " + name_);
    // Set before the throw, so a view that crashes stops reading as well. The task looks at the
    // flag only between states: if it is already waiting in async_receive, it takes one more state
    // and then ends.
    stopped_ = true;
    if (behaviour_ == CrashOnShutdown) throw std::runtime_error("view boom");
    co_return;
  }

 private:
  void start() {
    // The lambda is handed to co_spawn uncalled, which keeps it and the captured self alive while
    // the coroutine runs. Calling it here would destroy the capture at the end of the statement,
    // with the coroutine still using it.
    asio::co_spawn(ex_, [self = shared_from_this()]() -> asio::awaitable<void> {
      while (!self->stopped_) {
        // as_tuple delivers an error as a value, so a closed listener ends the task quietly
        // instead of throwing.
        auto [ec, state] = co_await self->listener_->async_receive(asio::as_tuple(use_awaitable));
        if (ec) co_return;
        // Asked right after the state arrives: if the controller has not taken it yet, State still
        // gives the previous one and the pair holds false.
        auto current = co_await self->ctl_.lock()->State();
        self->seen.emplace_back(state, current == state);
      }
    }, asio::detached);
  }

  std::string name_;
  std::weak_ptr<mvc::Controller> ctl_;
  std::shared_ptr<Journal> journal_;
  asio::any_io_executor ex_;
  Behaviour behaviour_;
  util::Broadcast<mvc::StatePtr>::Listener listener_;
  bool stopped_ = false;
};

// A controller with a fake model and fake view makers, its Run started in
// the background and awaited by Finished.
struct Rig {
  Rig(asio::any_io_executor ex, FakeModel::Behaviour modelBehaviour = FakeModel::Idle,
      FakeView::Behaviour viewBehaviour = FakeView::Reads)
      : ex(ex), ctl(NewController(ex)), model(std::make_shared<FakeModel>(journal, modelBehaviour)),
        runDone(std::make_shared<Done>(ex, 1)) {
    model->ctl = ctl;
    ctl->SetModel(model);
    ctl->SetOutput(out);
    // The makers capture this, so the Rig must stay in place until Run has ended; that is why
    // tests await Finished before it goes out of scope.
    ctl->SetViewMakers(ViewMakers{
        [this, viewBehaviour](std::shared_ptr<mvc::Controller> c, std::string addr) {
          auto v = FakeView::Make("web", c, journal, this->ex, viewBehaviour);
          journal->push_back("web at " + addr);
          views.push_back(v);
          return v;
        },
        [this](std::shared_ptr<mvc::Controller> c) -> std::shared_ptr<mvc::ParentView> {
          if (!terminal) return nullptr;  // as without a terminal
          auto v = FakeView::Make("term", c, journal, this->ex);
          views.push_back(v);
          return v;
        },
        [this](std::shared_ptr<mvc::Controller> c, std::shared_ptr<mvc::ParentView> web) -> mvc::ViewPtr {
          auto v = FakeView::Make("headless", c, journal, this->ex);
          journal->push_back(web ? "headless with web" : "headless alone");
          views.push_back(v);
          return v;
        }});
  }

  // The defaults give both an inspector and a dashboard: the web and term views.
  void Start(std::string inspectAddr = "127.0.0.1:4040", std::string logTo = "holvo.log") {
    Configuration config;
    config.InspectAddr = std::move(inspectAddr);
    config.LogTo = std::move(logTo);
    // The exception travels as the channel's value, with an empty error code, so receiving it does
    // not throw by itself. The handler holds its own reference to the channel and does not touch
    // the Rig.
    asio::co_spawn(ex, ctl->Run(config), [done = runDone](std::exception_ptr e) { done->try_send(error_code{}, e); });
  }

  // Run sends one result, so this can be awaited once; a second call would wait forever.
  asio::awaitable<void> Finished() {
    auto e = co_await runDone->async_receive(use_awaitable);
    if (e) std::rethrow_exception(e);
  }

  // Compares whole journal lines, not parts of them.
  bool Did(const std::string& what) const { return std::find(journal->begin(), journal->end(), what) != journal->end(); }

  using Done = asio::experimental::concurrent_channel<void(error_code, std::exception_ptr)>;
  asio::any_io_executor ex;
  // Declared before model, because members are initialised in order of declaration and the model's
  // initialiser uses it.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  bool terminal = true;  // whether the term maker finds one
  std::ostringstream out;
  std::shared_ptr<Controller> ctl;
  std::shared_ptr<FakeModel> model;
  std::vector<std::shared_ptr<FakeView>> views;
  // Room for one result lets Run finish before anyone waits for it.
  std::shared_ptr<Done> runDone;
};

// The web view comes first, then the dashboard or the headless lines. Sub-views follow once those
// exist, the dashboard's before the web view's.
TEST(Controller, MakesViewsInOrderAndShutsThemAllDown) {
  // Without the dashboard (no terminal, or the log on standard output)
  // the headless lines take its place, told of the inspector when there
  // is one.
  struct Case {
    std::string inspectAddr, logTo;
    bool terminal;
    // Serves two checks: the exact order of making, and the names of the views that must be shut
    // down.
    Journal made;
    std::string headless;
  } cases[] = {
      {"127.0.0.1:4040", "holvo.log", true, {"made web", "made term", "made term http", "made web http"}, ""},
      {"disabled", "holvo.log", true, {"made term", "made term http"}, ""},
      {"127.0.0.1:4040", "stdout", true, {"made web", "made headless", "made web http"}, "headless with web"},
      {"disabled", "stdout", true, {"made headless"}, "headless alone"},
      {"127.0.0.1:4040", "holvo.log", false, {"made web", "made headless", "made web http"}, "headless with web"},
      {"disabled", "none", false, {"made headless"}, "headless alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inspectAddr + " " + c.logTo + (c.terminal ? " terminal" : " no terminal"));
    log::Capture logs;
    test::RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Rig rig(ex);
      rig.terminal = c.terminal;
      // Only the HTTP wrapper gets sub-views.
      rig.model->protocols = {proto::NewHttp(), std::make_shared<proto::Tcp>()};
      rig.Start(c.inspectAddr, c.logTo);
      // Requested straight after Start, without waiting for any view to appear; the views must
      // still be made and then shut down.
      co_await rig.ctl->Shutdown("bye");
      co_await rig.Finished();

      Journal made;
      for (auto& line : *rig.journal) {
        if (line.rfind("made ", 0) == 0) made.push_back(line);
      }
      EXPECT_EQ(made, c.made);
      if (!c.headless.empty()) EXPECT_TRUE(rig.Did(c.headless));
      // Cutting the five characters of "made " leaves the name, so "made term http" calls for
      // "shutdown term http".
      for (auto& line : c.made) EXPECT_TRUE(rig.Did("shutdown " + line.substr(5))) << line;
      EXPECT_EQ(rig.Did("web at 127.0.0.1:4040"), c.inspectAddr != "disabled");
      EXPECT_TRUE(rig.Did("model run"));
      EXPECT_TRUE(rig.Did("model shutdown"));
      EXPECT_EQ(rig.ctl->GetWebInspectAddr(), "http://" + c.inspectAddr);
      EXPECT_EQ(rig.out.str(), "bye\n");
    });
    EXPECT_TRUE(logs.Contains(log::Level::Info, "[controller] Shutting down"));
  }
}

TEST(Controller, StateStartsAsTheModelAndUpdatesReachViewsBeforeTheController) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    rig.Start();
    EXPECT_EQ(co_await rig.ctl->State(), rig.model);

    // Stands in as a second state with a pointer of its own; it is never run as the model.
    auto next = std::make_shared<FakeModel>(rig.journal, FakeModel::Idle);
    co_await rig.ctl->Update(next);
    mvc::StatePtr current;
    // Update may return before the controller has taken the state, so it is polled for. The limit
    // of 100 turns makes a lost update fail the test instead of hanging it.
    for (int i = 0; i < 100 && current != next; ++i) {
      current = co_await rig.ctl->State();
      co_await Yield();
    }
    EXPECT_EQ(current, next);
    EXPECT_EQ(rig.views.size(), 2u);
    for (auto& v : rig.views) {
      // One state only: the initial one is available through State but is not sent to listeners.
      EXPECT_EQ(v->seen.size(), 1u);
      if (v->seen.empty()) continue;
      EXPECT_EQ(v->seen[0].first, next);
      EXPECT_FALSE(v->seen[0].second) << "the controller took the state before a view";
    }

    co_await rig.ctl->Shutdown("");
    co_await rig.Finished();
    EXPECT_EQ(rig.out.str(), "\n");
  });
}

TEST(Controller, ReplaysReachTheModel) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    rig.Start("disabled", "stdout");
    mvc::Tunnel tunnel{"http://a.example", nullptr, "127.0.0.1:80"};
    co_await rig.ctl->PlayRequest(tunnel, "GET / HTTP/1.1");
    // PlayRequest may return before the model has begun the replay, so the journal is polled,
    // again with a limit.
    for (int i = 0; i < 100 && !rig.Did("replay http://a.example GET / HTTP/1.1"); ++i) co_await Yield();
    EXPECT_TRUE(rig.Did("replay http://a.example GET / HTTP/1.1"));
    co_await rig.ctl->Shutdown("");
    co_await rig.Finished();
  });
}

// Whatever guarded task throws, the exception must be logged as a panic and must not come out of
// Run. The report also becomes the quit message, unless a shutdown is already under way.
TEST(Controller, CrashInAGuardedTaskIsLoggedAndShutsDownWithItsReport) {
  enum Where { ModelRun, Replay, CoroutineTask, PlainFunctionTask, TaskOnStrand, ViewShutdown };
  struct Case {
    const char* name;
    Where where;
    const char* crash;
  } cases[] = {
      {"model run", ModelRun, "boom"},
      {"replay", Replay, "boom"},
      {"coroutine task", CoroutineTask, "boom"},
      {"function that throws before returning its coroutine", PlainFunctionTask, "boom"},
      {"task on a strand", TaskOnStrand, "boom"},
      {"view shutdown", ViewShutdown, "view boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    std::string out;
    test::RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto modelBehaviour = c.where == ModelRun ? FakeModel::CrashOnRun
                            : c.where == Replay ? FakeModel::CrashOnReplay
                                                : FakeModel::Idle;
      auto viewBehaviour = c.where == ViewShutdown ? FakeView::CrashOnShutdown : FakeView::Reads;
      Rig rig(ex, modelBehaviour, viewBehaviour);
      rig.Start();
      switch (c.where) {
        case ModelRun:
          break;
        case Replay: {
          co_await rig.ctl->PlayRequest(mvc::Tunnel{}, "GET / HTTP/1.1");
          break;
        }
        case CoroutineTask:
          // Throws after a suspension, so the exception arises when the executor resumes the task,
          // long after Go has been called.
          rig.ctl->Go([]() -> asio::awaitable<void> {
            co_await Yield();
            throw std::runtime_error("boom");
          });
          break;
        case PlainFunctionTask:
          // With no co_await or co_return this lambda is an ordinary function: it throws during
          // the call itself, before any awaitable exists, so the call has to be guarded as well.
          rig.ctl->Go([]() -> asio::awaitable<void> { throw std::runtime_error("boom"); });
          break;
        case TaskOnStrand:
          // The co_return after the throw is never reached but makes the lambda a coroutine, so it
          // throws only when run, here on a strand instead of the controller's default executor.
          rig.ctl->Go([]() -> asio::awaitable<void> { throw std::runtime_error("boom"); co_return; },
                      asio::make_strand(ex));
          break;
        case ViewShutdown:
          co_await rig.ctl->Shutdown("by user");
          break;
      }
      co_await rig.Finished();
      // Copied out because the rig, and its stream, end with the coroutine.
      out = rig.out.str();
    });

    std::string logged;
    for (auto& r : logs.Records())
      if (r.level == log::Level::Error) logged = r.message;
    const std::string prefix = "[controller] ";
    // rfind with position 0 tests for a prefix; the rest of the report may follow the exception's
    // text. Stopping here on failure also protects the substr below.
    ASSERT_EQ(logged.rfind(prefix + "panic: " + c.crash, 0), 0u) << logged;
    if (c.where == ViewShutdown) {
      // The shutdown that was under way still completes with its own message.
      EXPECT_EQ(out, "by user\n");
    } else {
      // The printed report is the logged line without "[controller] ", plus a newline.
      EXPECT_EQ(out, logged.substr(prefix.size()) + "\n");
    }
  }
}

// Once the views stop reading but stay registered, a publishing model can be stuck in Update for
// good. Shutdown must get through without waiting for that delivery.
TEST(Controller, ShutdownCompletesWhileAViewStoppedReadingAndTheModelPublishes) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex, FakeModel::Publish);
    rig.model->protocols = {proto::NewHttp()};
    rig.Start();
    // Let some states through before the views stop reading.
    for (int i = 0; i < 1000 && (rig.views.empty() || rig.views[0]->seen.size() < 3); ++i) co_await Yield();
    EXPECT_FALSE(rig.views.empty());
    // An EXPECT does not stop the test, so this return protects the index below.
    if (rig.views.empty()) co_return;
    EXPECT_GE(rig.views[0]->seen.size(), 3u);
    co_await rig.ctl->Shutdown("done");
    co_await rig.Finished();
    EXPECT_EQ(rig.out.str(), "done\n");

    // After Run, the controller still answers without waiting on anyone.
    EXPECT_NE(co_await rig.ctl->State(), nullptr);
    // A shutdown after the end returns without printing; the output checked below is still the
    // first message alone.
    co_await rig.ctl->Shutdown("late");
    mvc::Tunnel none;
    co_await rig.ctl->PlayRequest(none, "");
    EXPECT_EQ(rig.out.str(), "done\n");
  });
}

TEST(Controller, OnlyTheFirstOfSeveralQuitsIsPrinted) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    rig.Start("disabled", "holvo.log");
    // Awaited before the other two are issued, so it is certain which quit came first.
    co_await rig.ctl->Shutdown("first");
    // Runs alongside the third request, so neither of the late callers may block the other or the
    // shutdown in progress.
    asio::co_spawn(ex, rig.ctl->Shutdown("second"), asio::detached);
    co_await rig.ctl->Shutdown("third");
    co_await rig.Finished();
    EXPECT_EQ(rig.out.str(), "first\n");
    EXPECT_TRUE(rig.Did("shutdown term"));
  });
}

}  // namespace
}  // namespace holvo::client
