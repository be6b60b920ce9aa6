// Without the dashboard (no terminal, or the log on standard output) holvo
// still tells a script what it needs, one line each on standard output as
// things happen: each tunnel as it comes online, the inspector's address
// once it listens, and each change of the tunnel status. The lines never
// begin with "[", so they stand apart from log records.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/mvc/mvc.h"
#include "util/broadcast.h"

namespace holvo::client::views::term {

// Turns the states the model publishes into the lines to print: what is
// new since the last state.
class HeadlessLines {
 public:
  std::vector<std::string> Next(mvc::ConnStatus status, const std::vector<mvc::Tunnel>& tunnels);
  static std::string InspectorLine(const std::string& inspectorUrl);

 private:
  mvc::ConnStatus status_ = mvc::ConnConnecting;
  // The tunnels announced since the status last became online.
  std::set<std::pair<std::string, std::string>> announced_;
};

// Writes one whole line at a time, so that log records written to the
// same descriptor never cut into it. json: each line as a JSON object
// {"output": line}, for a standard output that carries JSON log records
// (which never have an "output" member), so every line there parses.
using LineWriter = std::function<void(const std::string& line)>;
LineWriter StdoutLines(bool json);

class HeadlessView : public mvc::ParentView, public std::enable_shared_from_this<HeadlessView> {
 public:
  // Registers with the controller's state hub at once and starts printing
  // through the controller's Go.
  static std::shared_ptr<HeadlessView> New(std::shared_ptr<mvc::Controller> ctl, LineWriter write);

  // Prints the inspector's address (once, whoever calls).
  void InspectorListening(const std::string& inspectorUrl);
  boost::asio::awaitable<void> Shutdown() override;
  mvc::ViewPtr NewHttpView(std::shared_ptr<proto::Http>) override { return nullptr; }

 private:
  HeadlessView(std::shared_ptr<mvc::Controller> ctl, LineWriter write);
  boost::asio::awaitable<void> run();

  std::shared_ptr<mvc::Controller> ctl_;
  LineWriter write_;
  util::Broadcast<mvc::StatePtr>::Listener updates_;
  HeadlessLines lines_;
  std::once_flag inspectorOnce_;
};

}  // namespace holvo::client::views::term
