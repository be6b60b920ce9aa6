// The contracts between the client model, the views and the controller,
// and the records they share.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/metrics.h"
#include "proto/protocol.h"

namespace holvo::proto {
class Http;
}
#include "util/broadcast.h"

namespace holvo::client::mvc {

// State of the control connection.
enum ConnStatus : int { ConnConnecting = 0, ConnReconnecting = 1, ConnOnline = 2 };

// The word for a status, as the dashboard and the inspector show it:
// "connecting", "reconnecting" or "online"; "unknown" for any other value.
std::string_view ConnStatusText(ConnStatus status);

// Self-update state shown by the dashboard; 1 to 100 is a download percentage.
using UpdateStatus = int;
inline constexpr UpdateStatus UpdateIdle = 0;
inline constexpr UpdateStatus UpdateUpdating = -1;
inline constexpr UpdateStatus UpdateRestart = -2;
inline constexpr UpdateStatus UpdateAvailable = -3;

// One established tunnel.
struct Tunnel {
  std::string PublicUrl;
  proto::ProtocolPtr Protocol;
  std::string LocalAddr;  // host:port of the local service
};

// What a protocol wrapper is told about one proxied connection.
struct ConnectionContext {
  mvc::Tunnel Tunnel;
  std::string ClientAddr;  // the visitor's address; "127.0.0.1" for a replay
  bool Replay = false;     // made by the inspector's replay, not by a visitor
};

// The read-only face of the model that views draw from.
class State {
 public:
  virtual ~State() = default;
  virtual std::pair<std::shared_ptr<client::Counter>, std::shared_ptr<client::Histogram>> GetBytesInMetrics() = 0;
  virtual std::pair<std::shared_ptr<client::Counter>, std::shared_ptr<client::Histogram>> GetBytesOutMetrics() = 0;
  virtual std::string GetClientVersion() = 0;
  virtual ConnStatus GetConnStatus() = 0;
  virtual std::pair<std::shared_ptr<client::Meter>, std::shared_ptr<client::Timer>> GetConnectionMetrics() = 0;
  virtual std::vector<proto::ProtocolPtr> GetProtocols() = 0;
  virtual std::string GetServerVersion() = 0;
  virtual std::vector<Tunnel> GetTunnels() = 0;
  virtual UpdateStatus GetUpdateStatus() = 0;
  // Records a new update status and publishes a new state.
  virtual boost::asio::awaitable<void> SetUpdateStatus(UpdateStatus status) = 0;
};

using StatePtr = std::shared_ptr<State>;

class Model {
 public:
  virtual ~Model() = default;
  // Replays a raw request against the tunnel's local service.
  virtual boost::asio::awaitable<void> PlayRequest(Tunnel tunnel, std::string payload) = 0;
  // Runs the model; does not return while the program runs.
  virtual boost::asio::awaitable<void> Run() = 0;
  virtual boost::asio::awaitable<void> Shutdown() = 0;
};

class View {
 public:
  virtual ~View() = default;
  // Stops the view and releases what it holds.
  virtual boost::asio::awaitable<void> Shutdown() = 0;
};

using ViewPtr = std::shared_ptr<View>;

// A view that makes a sub-view for the HTTP protocol wrapper (the terminal
// dashboard and the web inspector).
class ParentView : public View {
 public:
  virtual ViewPtr NewHttpView(std::shared_ptr<proto::Http> http) = 0;
};

// The controller as models and views see it.
class Controller {
 public:
  using Task = std::function<boost::asio::awaitable<void>()>;

  virtual ~Controller() = default;
  // "http://" and the inspector's address.
  virtual std::string GetWebInspectAddr() = 0;
  // Runs the task as a guarded task: an exception escaping it is a crash,
  // logged with its report and turned into a shutdown. With an executor
  // (a connection's strand) the task runs there.
  virtual void Go(Task task) = 0;
  virtual void Go(Task task, boost::asio::any_io_executor executor) = 0;
  // Queues a replay; returns once the main loop has taken it.
  virtual boost::asio::awaitable<void> PlayRequest(Tunnel tunnel, std::string payload) = 0;
  // Queues a quit whose message is printed when shutdown completes.
  virtual boost::asio::awaitable<void> Shutdown(std::string message) = 0;
  // The current state, handed over by the main loop.
  virtual boost::asio::awaitable<StatePtr> State() = 0;
  // Publishes a new state; returns once the hub has taken it.
  virtual boost::asio::awaitable<void> Update(StatePtr state) = 0;
  virtual std::shared_ptr<util::Broadcast<StatePtr>> Updates() = 0;
};

}  // namespace holvo::client::mvc
