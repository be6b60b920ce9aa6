#include "client/controller.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "proto/http.h"
#include "util/panic.h"

namespace holvo::client {

namespace asio = boost::asio;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

constexpr auto kAsTuple = asio::as_tuple(use_awaitable);

// Counts one finished shutdown, also when the Shutdown it guards crashed.
struct CountDown {
  std::shared_ptr<asio::experimental::concurrent_channel<void(error_code)>> finished;
  ~CountDown() { finished->try_send(error_code{}); }
};

}  // namespace

Controller::Controller(asio::any_io_executor executor)
    : logger_(log::NewPrefixLogger("controller")),
      executor_(executor),
      updates_(util::Broadcast<mvc::StatePtr>::NewBroadcast(executor)),
      events_(executor, 0),
      out_(&std::cout) {}

std::shared_ptr<Controller> NewController(asio::any_io_executor executor) {
  return std::make_shared<Controller>(executor);
}

void Controller::SetModel(std::shared_ptr<mvc::Model> model) { model_ = std::move(model); }

void Controller::SetViewMakers(ViewMakers makers) { makers_ = std::move(makers); }

void Controller::AddView(mvc::ViewPtr view) { views_.push_back(std::move(view)); }

std::string Controller::GetWebInspectAddr() { return util::Sprintf("http://%s", config_.InspectAddr); }

template <class F>
void Controller::spawn(F body) {
  asio::co_spawn(executor_, [self = shared_from_this(), body = std::move(body)]() -> asio::awaitable<void> {
    co_await body(*self);
  }, asio::detached);
}

asio::awaitable<void> Controller::Run(Configuration config) {
  config_ = std::move(config);
  auto state = std::dynamic_pointer_cast<mvc::State>(model_);
  if (!state) throw std::logic_error("the controller needs a model that is also its state before Run");

  makeViews();

  auto model = model_;
  Go([model]() -> asio::awaitable<void> { co_await model->Run(); });

  // The views registered while they were made, so they see each state
  // before the controller does.
  auto listener = co_await updates_->Reg();
  spawn([listener](Controller& c) { return c.forward(listener); });

  state = co_await mainLoop(std::move(state));

  // Whoever still hands something to the loop (a late State call, a quit,
  // the forwarder) is served by the drain, so nobody waits on a loop that
  // has gone. The listener is released at once: the hub may be stuck on a
  // view's listener that stopped receiving, and the end of Run must not
  // wait for it.
  spawn([state](Controller& c) { return c.drain(state); });
  updates_->Leave(listener);
  asio::co_spawn(executor_, updates_->UnReg(listener), asio::detached);
}

void Controller::makeViews() {
  auto self = shared_from_this();
  std::shared_ptr<mvc::ParentView> web, term;
  if (config_.InspectAddr != "disabled" && makers_.web) web = makers_.web(self, config_.InspectAddr);
  if (web) AddView(web);
  if (config_.LogTo != "stdout" && makers_.term) term = makers_.term(self);
  if (term) AddView(term);
  if (!term && makers_.headless) {
    if (auto headless = makers_.headless(self, web)) AddView(headless);
  }
  for (auto& protocol : std::dynamic_pointer_cast<mvc::State>(model_)->GetProtocols()) {
    auto http = std::dynamic_pointer_cast<proto::Http>(protocol);
    if (!http) continue;
    if (term) {
      if (auto v = term->NewHttpView(http)) AddView(v);
    }
    if (web) {
      if (auto v = web->NewHttpView(http)) AddView(v);
    }
  }
}

// Hands every published state to the main loop. It keeps receiving until
// the listener has left, so the hub never waits on it.
asio::awaitable<void> Controller::forward(util::Broadcast<mvc::StatePtr>::Listener listener) {
  for (;;) {
    auto [ec, state] = co_await listener->async_receive(kAsTuple);
    if (ec) co_return;
    co_await send(newState{std::move(state)});
  }
}

asio::awaitable<mvc::StatePtr> Controller::mainLoop(mvc::StatePtr state) {
  std::optional<std::string> quit;  // the first quit decides the message
  for (;;) {
    auto [ec, event] = co_await events_.async_receive(kAsTuple);
    if (ec) co_return state;
    if (auto* q = std::get_if<cmdQuit>(&event)) {
      if (!quit) quit = q->message;
      spawn([message = *quit](Controller& c) { return c.shutdownTask(message); });
    } else if (auto* play = std::get_if<cmdPlayRequest>(&event)) {
      Go([model = model_, tunnel = std::move(play->tunnel),
          payload = std::move(play->payload)]() -> asio::awaitable<void> {
        co_await model->PlayRequest(tunnel, payload);
      });
    } else if (auto* update = std::get_if<newState>(&event)) {
      if (update->state) state = std::move(update->state);
    } else if (auto* request = std::get_if<stateRequest>(&event)) {
      request->reply->try_send(error_code{}, state);  // room for one: never blocks
    } else {
      co_return state;  // done
    }
  }
}

asio::awaitable<void> Controller::drain(mvc::StatePtr state) {
  for (;;) {
    auto [ec, event] = co_await events_.async_receive(kAsTuple);
    if (ec) co_return;
    if (auto* request = std::get_if<stateRequest>(&event)) request->reply->try_send(error_code{}, state);
  }
}

asio::awaitable<void> Controller::shutdownTask(std::string message) {
  co_await doShutdown();
  // Several quits start several shutdowns; the first to finish ends the
  // program, and only it prints.
  if (finished_.exchange(true)) co_return;
  *out_ << message << '\n' << std::flush;
  Event done = doneSignal{};
  co_await send(std::move(done));
}

asio::awaitable<void> Controller::doShutdown() {
  Info("Shutting down");
  auto count = views_.size() + 1;
  auto finished = std::make_shared<asio::experimental::concurrent_channel<void(error_code)>>(executor_, count);
  for (auto& view : views_) {
    Go([view, finished]() -> asio::awaitable<void> {
      CountDown countDown{finished};
      co_await view->Shutdown();
    });
  }
  Go([model = model_, finished]() -> asio::awaitable<void> {
    CountDown countDown{finished};
    co_await model->Shutdown();
  });
  for (std::size_t i = 0; i < count; ++i) co_await finished->async_receive(kAsTuple);
}

void Controller::Go(Task task) { Go(std::move(task), executor_); }

void Controller::Go(Task task, asio::any_io_executor executor) {
  // A coroutine's body runs only once spawned, so what it throws reaches
  // the guard; only the call that makes it (copying its arguments) runs
  // here. The task's awaitable is spawned itself: a coroutine wrapped
  // around it would keep the task and a frame of its own for as long as
  // the work lasts, a visitor's whole life.
  asio::awaitable<void> work;
  try {
    work = task();
  } catch (...) {
    crashed(std::current_exception());
    return;
  }
  asio::co_spawn(executor, std::move(work), [self = shared_from_this()](std::exception_ptr crash) {
    if (crash) self->crashed(crash);
  });
}

void Controller::crashed(std::exception_ptr crash) {
  std::string report = util::MakePanicTrace(crash);
  // The report is ours, trace and all, and is logged whole: what a log
  // line cuts are values from outside.
  log::Emit(log::Level::Error, HOLVO_LOG_SOURCE("holvo::client::Controller::crashed"),
            GetLogger().Prefix() + " " + report);
  spawn([report](Controller& c) { return c.Shutdown(report); });
}

asio::awaitable<void> Controller::send(Event event) {
  co_await events_.async_send(error_code{}, std::move(event), kAsTuple);
}

asio::awaitable<void> Controller::PlayRequest(mvc::Tunnel tunnel, std::string payload) {
  co_await send(cmdPlayRequest{std::move(tunnel), std::move(payload)});
}

asio::awaitable<void> Controller::Shutdown(std::string message) {
  co_await send(cmdQuit{std::move(message)});
}

asio::awaitable<mvc::StatePtr> Controller::State() {
  auto reply = std::make_shared<Reply>(executor_, 1);
  co_await send(stateRequest{reply});
  auto [ec, state] = co_await reply->async_receive(kAsTuple);
  co_return state;
}

asio::awaitable<void> Controller::Update(mvc::StatePtr state) { co_await updates_->In(std::move(state)); }

}  // namespace holvo::client
