// The controller: builds the views, runs the model, fans state changes out
// to the views, runs every long-lived task under a crash guard and shuts
// everything down in order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "client/config.h"
#include "client/mvc/mvc.h"
#include "log/logger.h"

namespace holvo::client {

// How the controller makes its views; an empty maker, or one that returns
// null, makes no view. Main installs the real dashboard and inspector;
// tests install fakes.
struct ViewMakers {
  std::function<std::shared_ptr<mvc::ParentView>(std::shared_ptr<mvc::Controller>, std::string inspectAddr)> web;
  std::function<std::shared_ptr<mvc::ParentView>(std::shared_ptr<mvc::Controller>)> term;
  // Made when there is no dashboard, with the inspector when there is one.
  std::function<mvc::ViewPtr(std::shared_ptr<mvc::Controller>, std::shared_ptr<mvc::ParentView> web)> headless;
};

class Controller : public mvc::Controller, public log::Logger, public std::enable_shared_from_this<Controller> {
 public:
  explicit Controller(boost::asio::any_io_executor executor);

  log::PrefixLogger& GetLogger() override { return logger_; }

  // The model; it must also be the State that views draw from. Set before
  // Run.
  void SetModel(std::shared_ptr<mvc::Model> model);
  void SetViewMakers(ViewMakers makers);
  void AddView(mvc::ViewPtr view);
  // Where the final message goes; standard output unless a test says
  // otherwise. The stream must outlive Run.
  void SetOutput(std::ostream& out) { out_ = &out; }

  // Builds the views, starts the model and serves the main loop until the
  // shutdown is complete; then returns, even if the model keeps publishing
  // or a view stopped reading. Called once, after SetModel (without a model
  // that is also a State it throws std::logic_error: a programming error).
  // After Run, State answers with the last state and commands are dropped,
  // so no caller is left waiting.
  boost::asio::awaitable<void> Run(Configuration config);

  std::string GetWebInspectAddr() override;
  void Go(Task task) override;
  void Go(Task task, boost::asio::any_io_executor executor) override;
  boost::asio::awaitable<void> PlayRequest(mvc::Tunnel tunnel, std::string payload) override;
  boost::asio::awaitable<void> Shutdown(std::string message) override;
  boost::asio::awaitable<mvc::StatePtr> State() override;
  boost::asio::awaitable<void> Update(mvc::StatePtr state) override;
  std::shared_ptr<util::Broadcast<mvc::StatePtr>> Updates() override { return updates_; }

 private:
  struct cmdQuit {
    std::string message;
  };
  struct cmdPlayRequest {
    mvc::Tunnel tunnel;
    std::string payload;
  };
  using Reply = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, mvc::StatePtr)>;
  struct newState {
    mvc::StatePtr state;
  };
  struct stateRequest {
    std::shared_ptr<Reply> reply;
  };
  struct doneSignal {};
  // Everything the main loop waits for arrives through one channel, so no
  // two receives ever race and no event is lost.
  using Event = std::variant<cmdQuit, cmdPlayRequest, newState, stateRequest, doneSignal>;
  using Events = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

  void makeViews();
  boost::asio::awaitable<void> send(Event event);
  // Starts a plain (unguarded) task that keeps the controller alive.
  template <class F>
  void spawn(F body);
  boost::asio::awaitable<void> forward(util::Broadcast<mvc::StatePtr>::Listener listener);
  boost::asio::awaitable<mvc::StatePtr> mainLoop(mvc::StatePtr state);
  boost::asio::awaitable<void> drain(mvc::StatePtr state);
  boost::asio::awaitable<void> shutdownTask(std::string message);
  boost::asio::awaitable<void> doShutdown();
  void crashed(std::exception_ptr crash);

  log::PrefixLogger logger_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<util::Broadcast<mvc::StatePtr>> updates_;
  std::shared_ptr<mvc::Model> model_;
  std::vector<mvc::ViewPtr> views_;
  Events events_;  // holds no items: every hand-over waits for the main loop
  Configuration config_;
  ViewMakers makers_;
  std::ostream* out_;
  std::atomic<bool> finished_{false};  // set by the shutdown task that completes first
};

std::shared_ptr<Controller> NewController(boost::asio::any_io_executor executor);

}  // namespace holvo::client
