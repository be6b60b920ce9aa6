// The full-screen terminal dashboard: connection status, versions,
// tunnels, the inspector's address and connection metrics, redrawn on every
// state change and resize; Ctrl+C quits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "client/mvc/mvc.h"
#include "client/views/term/area.h"
#include "client/views/term/screen.h"
#include "log/logger.h"
#include "util/broadcast.h"

namespace holvo::client::views::term {

// Where the "new version available at " message points.
inline constexpr const char* kHomePage = "https://holvo.dev";

struct StatusRepr {
  std::string text;
  std::uint16_t color;
};
StatusRepr connStatusRepr(int status);

// The row-0 message for an update status ("" when idle).
std::string updateMessage(mvc::UpdateStatus status);

class TermView : public mvc::ParentView, public log::Logger, public std::enable_shared_from_this<TermView> {
 public:
  // Draws on screen and starts the render task (and, with startInput, the
  // input thread) through the controller.
  static std::shared_ptr<TermView> New(std::shared_ptr<mvc::Controller> ctl, std::shared_ptr<Screen> screen,
                                       bool startInput = true);

  // Stops the render task; when it returns the terminal has been given back.
  boost::asio::awaitable<void> Shutdown() override;
  // Asks the render task to flush; returns once it has taken the request.
  boost::asio::awaitable<void> Flush();
  mvc::ViewPtr NewHttpView(std::shared_ptr<proto::Http> http) override;

  log::PrefixLogger& GetLogger() override { return logger_; }
  area& Area() { return area_; }
  const std::shared_ptr<Screen>& GetScreen() const { return screen_; }
  // Publishes a redraw request, as a resize does.
  boost::asio::awaitable<void> Redraw() { co_await redraw_->In(1); }

 private:
  struct FlushRequest {};
  struct StateChanged {};
  struct RedrawRequest {};
  struct ShutdownRequest {};
  using RenderEvent = std::variant<FlushRequest, StateChanged, RedrawRequest, ShutdownRequest>;
  using Events = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, RenderEvent)>;
  using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  TermView(std::shared_ptr<mvc::Controller> ctl, std::shared_ptr<Screen> screen);
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> draw();
  void input();
  template <class Listener, class Ev>
  boost::asio::awaitable<void> forward(Listener l, Ev ev);

  std::shared_ptr<mvc::Controller> ctl_;
  std::shared_ptr<Screen> screen_;
  util::Broadcast<mvc::StatePtr>::Listener updates_;
  std::shared_ptr<util::Broadcast<int>> redraw_;
  std::shared_ptr<Events> events_;
  std::shared_ptr<Done> done_;
  log::PrefixLogger logger_;
  area area_;
};

// The dashboard on the real terminal. When standard input or output is not
// a terminal it says so in one line on standard error and returns null:
// holvo then runs without a dashboard.
std::shared_ptr<mvc::ParentView> NewTermView(std::shared_ptr<mvc::Controller> ctl);

}  // namespace holvo::client::views::term
