/*
 * Keeps a terminal dashboard drawn from the controller's state. One render task, run(), does the
 * drawing: state changes and resizes reach it through forward(), flush and shutdown requests are
 * sent to it directly, and all of them meet in the events_ channel, so two draws of the dashboard
 * never overlap. A separate thread reads the terminal's events and hands the resulting work to the
 * executor or the controller. New() must set up the listeners and channels before it starts
 * either. Shutdown() waits on done_, which run() closes last, once it has closed the screen.
 */
#include "client/views/term/view.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "client/views/term/http.h"
#include "util/runtime.h"

namespace holvo::client::views::term {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

StatusRepr connStatusRepr(int status) {
  std::string text(mvc::ConnStatusText(static_cast<mvc::ConnStatus>(status)));
  switch (status) {
    case mvc::ConnConnecting:
      return {text, kCyan};
    case mvc::ConnReconnecting:
      return {text, kRed};
    case mvc::ConnOnline:
      return {text, kGreen};
    default:
      return {text, kWhite};
  }
}

std::string updateMessage(mvc::UpdateStatus status) {
  switch (status) {
    case mvc::UpdateIdle:
      return "";
    case mvc::UpdateUpdating:
      return "holvo is updating";
    case mvc::UpdateRestart:
      return "holvo has updated: restart holvo for the new version";
    case mvc::UpdateAvailable:
      return std::string("new version available at ") + kHomePage;
    default: {
      // Any value that isn't one of the named states is taken as a percentage. At 50, full is
      // int(12.5) = 12, so cells 0 to 12 become '#', 13 of the 25, and the other 12 stay blank.
      int full = static_cast<int>(25.0 * (static_cast<double>(status) / 100.0));
      std::string bar = "[";
      for (int i = 0; i < 25; ++i) bar += i <= full ? '#' : ' ';
      return "Downloading update: " + bar + "]";
    }
  }
}

TermView::TermView(std::shared_ptr<mvc::Controller> ctl, std::shared_ptr<Screen> screen)
    : ctl_(std::move(ctl)),
      screen_(std::move(screen)),
      logger_(log::NewPrefixLogger("view", "term")) {}

std::shared_ptr<TermView> TermView::New(std::shared_ptr<mvc::Controller> ctl, std::shared_ptr<Screen> screen,
                                        bool startInput) {
  // The constructor is private, so std::make_shared can't reach it. A shared_ptr has to own the
  // view from the start, because run(), input() and NewHttpView() call shared_from_this().
  auto v = std::shared_ptr<TermView>(new TermView(std::move(ctl), std::move(screen)));
  auto ex = util::Executor();
  // Registered now, so the dashboard stands before the controller in the
  // hub's order and draws each state first.
  v->updates_ = v->ctl_->Updates()->RegNow();
  v->redraw_ = util::Broadcast<int>::NewBroadcast(ex);
  // No buffer: a send completes only when run() receives it. That is how Flush() knows its request
  // was taken, and why forward() holds back while a draw is going on.
  v->events_ = std::make_shared<Events>(ex, 0);
  // Carries no message. run() only closes it, and the close ends the wait in Shutdown() whether
  // that began before or after it.
  v->done_ = std::make_shared<Done>(ex, 1);
  v->area_ = NewArea(v->screen_, 0, 0, v->screen_->Width(), 10);
  v->ctl_->Go([v]() -> asio::awaitable<void> { co_await v->run(); });
  if (startInput) {
    // The captured v keeps the view alive for as long as the detached thread runs.
    std::thread([v] { v->input(); }).detach();
  }
  return v;
}

// Turns each message of one hub into ev for the render loop and drops the message's own value,
// since draw() asks the controller for the state itself. Ends when the listener fails or events_
// is closed.
template <class Listener, class Ev>
asio::awaitable<void> TermView::forward(Listener l, Ev ev) {
  for (;;) {
    auto [ec, value] = co_await l->async_receive(as_tuple(use_awaitable));
    if (ec) co_return;
    auto [sendEc] = co_await events_->async_send({}, RenderEvent{ev}, as_tuple(use_awaitable));
    if (sendEc) co_return;
  }
}

asio::awaitable<void> TermView::run() {
  auto self = shared_from_this();
  auto redrawListener = co_await redraw_->Reg();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, forward(updates_, StateChanged{}), asio::detached);
  asio::co_spawn(ex, forward(redrawListener, RedrawRequest{}), asio::detached);

  co_await draw();
  for (;;) {
    Debug("Waiting for update");
    auto [ec, ev] = co_await events_->async_receive(as_tuple(use_awaitable));
    // ec is tested first: on an error ev is only a default-constructed FlushRequest and means
    // nothing.
    if (ec || std::holds_alternative<ShutdownRequest>(ev)) break;
    if (std::holds_alternative<FlushRequest>(ev)) {
      // Pushes out what has been drawn already, without reading the state or drawing the dashboard
      // again.
      screen_->Flush();
    } else if (std::holds_alternative<RedrawRequest>(ev)) {
      // termbox takes a new terminal size only at its next flush; drawn
      // before that, the dashboard would be cut at the old width, and stay
      // cut after the terminal grows back.
      screen_->Flush();
      co_await draw();
    } else {
      co_await draw();
    }
  }
  // Leave both hubs before anything else, so nobody ever waits on the
  // dashboard again; then give the terminal back and release Shutdown.
  co_await redraw_->UnReg(redrawListener);
  ctl_->Updates()->Leave(updates_);
  // From here on a send fails at once, so a later Shutdown() or Flush() returns instead of waiting
  // for a loop that has ended, and a forward() task held in its send ends too.
  events_->close();
  screen_->Close();
  done_->close();
}

asio::awaitable<void> TermView::draw() {
  auto state = co_await ctl_->State();
  area_.Clear();
  // The text is 16 characters long, so it ends at the area's right edge.
  area_.Printf(area_.w - 16, 0, "(Ctrl+C to quit)");
  std::string message = updateMessage(state->GetUpdateStatus());
  if (!message.empty()) area_.APrintf(kYellow, 30, 0, "%s", message);
  area_.APrintf(kBlue | kBold, 0, 0, "holvo");

  auto [statusText, statusColor] = connStatusRepr(state->GetConnStatus());
  area_.APrintf(statusColor, 0, 2, "%-30s%s", "Tunnel Status", statusText);
  area_.Printf(0, 3, "%-30s%s/%s", "Version", state->GetClientVersion(), state->GetServerVersion());
  // The rows from here on move with the number of tunnels: two of them take rows 4 and 5, the web
  // address row 6 and the metrics rows 7 and 8.
  int row = 4;
  for (const auto& t : state->GetTunnels()) {
    area_.Printf(0, row++, "%-30s%s -> %s", "Forwarding", t.PublicUrl, t.LocalAddr);
  }
  area_.Printf(0, row, "%-30s%s", "Web Interface", ctl_->GetWebInspectAddr());
  auto [meter, timer] = state->GetConnectionMetrics();
  area_.Printf(0, row + 1, "%-30s%d", "# Conn", meter->Count());
  // The mean is in nanoseconds: 2500000 prints as 2.50ms.
  area_.Printf(0, row + 2, "%-30s%.2fms", "Avg Conn Time", timer->Mean() / 1000000.0);
  screen_->Flush();
}

// Runs on a plain thread, not in a coroutine, so it can't await the controller or the redraw hub;
// it spawns those calls on the executor and goes back to polling.
void TermView::input() {
  auto self = shared_from_this();
  auto ex = util::Executor();
  while (!screen_->Closed()) {
    Event ev = screen_->PollEvent();
    // The screen may have been closed during the poll; whatever came back is then dropped.
    if (screen_->Closed()) return;
    switch (ev.kind) {
      case Event::Key:
        if (ev.key == kKeyCtrlC) {
          Info("Got quit command");
          asio::co_spawn(ex, ctl_->Shutdown(""), asio::detached);
        }
        break;
      case Event::Resize:
        Info("Resize event, redrawing");
        asio::co_spawn(ex, redraw_->In(1), asio::detached);
        break;
      case Event::Error: {
        // A terminal error is a crash of the input task: the controller's
        // guard logs it and shuts the program down.
        std::string error = ev.error;
        ctl_->Go([error]() -> asio::awaitable<void> {
          // The co_return below is never reached, but it makes the lambda a coroutine. Without it
          // the exception would leave the call of the lambda itself rather than the awaited task.
          throw std::runtime_error(error);
          co_return;
        });
        return;
      }
      default:
        break;
    }
  }
}

asio::awaitable<void> TermView::Shutdown() {
  auto [ec] = co_await events_->async_send({}, RenderEvent{ShutdownRequest{}}, as_tuple(use_awaitable));
  if (ec) co_return;  // the render task has already ended
  // Closing done_ completes this with an error. That is the expected end of the wait, so the
  // result is dropped.
  co_await done_->async_receive(as_tuple(use_awaitable));
}

asio::awaitable<void> TermView::Flush() {
  // After shutdown the channel is closed and this returns at once.
  co_await events_->async_send({}, RenderEvent{FlushRequest{}}, as_tuple(use_awaitable));
}

mvc::ViewPtr TermView::NewHttpView(std::shared_ptr<proto::Http> http) {
  return newTermHttpView(ctl_, shared_from_this(), std::move(http), 0, 12);
}

std::shared_ptr<mvc::ParentView> NewTermView(std::shared_ptr<mvc::Controller> ctl) {
  std::string error;
  auto screen = OpenTerminal(error);
  if (!screen) {
    std::fprintf(stderr, "holvo: %s; running without the dashboard\n", error.c_str());
    return nullptr;
  }
  return TermView::New(std::move(ctl), std::move(screen));
}

}  // namespace holvo::client::views::term
