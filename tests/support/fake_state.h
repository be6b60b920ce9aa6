// A client state for views under test: fixed versions, the tunnels a test
// puts in, and real metrics that start empty, as the model's state always
// has them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/metrics.h"
#include "client/mvc/mvc.h"

namespace holvo::test {

// The getters for tunnels, server version and metrics return what the public members hold at that
// moment, so a test steers a view by changing them. Nothing locks: don't change a member while a
// view may be reading it.
class FakeState : public client::mvc::State {
 public:
  FakeState() = default;
  explicit FakeState(std::vector<client::mvc::Tunnel> t) : tunnels(std::move(t)) {}

  std::vector<client::mvc::Tunnel> tunnels;
  std::string serverVersion = "2";
  // The getters share these objects rather than copying them, so values a test records later show
  // up in metrics a view has already fetched.
  std::shared_ptr<client::Counter> bytesIn = std::make_shared<client::Counter>();
  std::shared_ptr<client::Histogram> bytesInSizes = std::make_shared<client::Histogram>();
  std::shared_ptr<client::Counter> bytesOut = std::make_shared<client::Counter>();
  std::shared_ptr<client::Histogram> bytesOutSizes = std::make_shared<client::Histogram>();
  std::shared_ptr<client::Meter> connections = std::make_shared<client::Meter>();
  std::shared_ptr<client::Timer> connectionTimes = std::make_shared<client::Timer>();

  std::pair<std::shared_ptr<client::Counter>, std::shared_ptr<client::Histogram>> GetBytesInMetrics()
      override {
    return {bytesIn, bytesInSizes};
  }
  std::pair<std::shared_ptr<client::Counter>, std::shared_ptr<client::Histogram>> GetBytesOutMetrics()
      override {
    return {bytesOut, bytesOutSizes};
  }
  std::string GetClientVersion() override { return "3.0"; }
  // Fixed, like the client version: a view never sees another connection status here.
  client::mvc::ConnStatus GetConnStatus() override { return client::mvc::ConnOnline; }
  std::pair<std::shared_ptr<client::Meter>, std::shared_ptr<client::Timer>> GetConnectionMetrics() override {
    return {connections, connectionTimes};
  }
  std::vector<proto::ProtocolPtr> GetProtocols() override { return {}; }
  std::string GetServerVersion() override { return serverVersion; }
  // A copy: changes to tunnels reach a view only when it asks again.
  std::vector<client::mvc::Tunnel> GetTunnels() override { return tunnels; }
  client::mvc::UpdateStatus GetUpdateStatus() override { return client::mvc::UpdateIdle; }
  // Drops the new status, so GetUpdateStatus stays at UpdateIdle.
  boost::asio::awaitable<void> SetUpdateStatus(client::mvc::UpdateStatus) override { co_return; }
};

}  // namespace holvo::test
