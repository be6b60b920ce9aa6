#include "client/model.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/tls.h"
#include "conn/address.h"
#include "conn/tls.h"
#include "proto/http.h"
#include "util/format.h"
#include "util/runtime.h"
#include "version/version.h"

namespace holvo::client {
namespace asio = boost::asio;

ClientMetrics NewClientMetrics() {
  return ClientMetrics{
      std::make_shared<Gauge>(),
      std::make_shared<Meter>(),
      std::make_shared<Timer>(),
      std::make_shared<Timer>(),
      std::make_shared<Histogram>(1028, 0.015),
      std::make_shared<Histogram>(1028, 0.015),
      std::make_shared<Counter>(),
      std::make_shared<Counter>(),
  };
}

ClientModel::ClientModel(const Configuration& config, std::shared_ptr<mvc::Controller> ctl, Timings timings,
                         asio::any_io_executor executor)
    : logger_(log::NewPrefixLogger("client")),
      metrics_(NewClientMetrics()),
      ctl_(std::move(ctl)),
      serverAddr_(config.ServerAddr),
      proxyUrl_(config.HttpProxy),
      authToken_(config.AuthToken),
      tunnelConfig_(config.Tunnels),
      timings_(std::move(timings)),
      executor_(std::move(executor)) {
  // One HTTP wrapper serves http and https tunnels alike: the local leg
  // always carries plain HTTP.
  auto http = proto::NewHttp();
  auto tcp = std::make_shared<proto::Tcp>();
  protoMap_ = {{"http", http}, {"https", http}, {"tcp", tcp}};
  uncaptured_ = std::make_shared<proto::UncapturedHttp>();
  protocols_ = {http, tcp};
}

util::Result<std::shared_ptr<ClientModel>> NewClientModel(const Configuration& config,
                                                          std::shared_ptr<mvc::Controller> ctl) {
  return NewClientModel(config, std::move(ctl), Timings{}, util::Executor());
}

util::Result<std::shared_ptr<ClientModel>> NewClientModel(const Configuration& config,
                                                          std::shared_ptr<mvc::Controller> ctl, Timings timings,
                                                          asio::any_io_executor executor) {
  using R = util::Result<std::shared_ptr<ClientModel>>;
  auto m = std::make_shared<ClientModel>(config, std::move(ctl), std::move(timings), std::move(executor));

  conn::ClientTlsOptions options;
  if (config.TrustHostRootCerts) {
    m->Info("Trusting host's root certificates");
  } else {
    m->Info("using root CAs: %v", rootCrtPaths);
    auto loaded = LoadTLSRootCAs(rootCrtPaths);
    if (loaded.err) return R{nullptr, loaded.err};
    options.roots = loaded.value.Certs();
  }
  // The key goes with the client certificate; alone it proves nothing.
  if (!config.TLSClientCrt.empty()) {
    options.clientCertFile = config.TLSClientCrt;
    options.clientKeyFile = config.TLSClientKey;
  }

  // The certificate must be valid for the host we dial: a DNS name is also
  // sent as SNI, an IP literal is matched against the certificate's IPs.
  // Sessions are resumed, so that proxy connections skip most of the
  // handshake.
  std::string host, port;
  if (auto err = conn::SplitHostPort(m->serverAddr_, host, port)) return R{nullptr, err};
  auto tls = conn::NewClientTlsConfig(options, host);
  if (tls.err) return R{nullptr, tls.err};
  m->tlsConfig_ = std::move(tls.value);
  return R{m, {}};
}

std::pair<std::shared_ptr<Counter>, std::shared_ptr<Histogram>> ClientModel::GetBytesInMetrics() {
  return {metrics_.bytesInCount, metrics_.bytesIn};
}

std::pair<std::shared_ptr<Counter>, std::shared_ptr<Histogram>> ClientModel::GetBytesOutMetrics() {
  return {metrics_.bytesOutCount, metrics_.bytesOut};
}

std::string ClientModel::GetClientVersion() { return version::MajorMinor(); }

mvc::ConnStatus ClientModel::GetConnStatus() { return static_cast<mvc::ConnStatus>(connStatus_.load()); }

std::pair<std::shared_ptr<Meter>, std::shared_ptr<Timer>> ClientModel::GetConnectionMetrics() {
  return {metrics_.connMeter, metrics_.connTimer};
}

std::vector<proto::ProtocolPtr> ClientModel::GetProtocols() { return protocols_; }

std::string ClientModel::GetServerVersion() {
  std::lock_guard lock(mu_);
  return serverVersion_;
}

std::vector<mvc::Tunnel> ClientModel::GetTunnels() {
  std::lock_guard lock(mu_);
  std::vector<mvc::Tunnel> out;
  out.reserve(tunnels_.size());
  for (const auto& [url, tunnel] : tunnels_) out.push_back(tunnel);
  return out;
}

mvc::UpdateStatus ClientModel::GetUpdateStatus() { return updateStatus_.load(); }

asio::awaitable<void> ClientModel::SetUpdateStatus(mvc::UpdateStatus status) {
  updateStatus_ = status;
  co_await update();
}

std::string ClientModel::ClientId() const {
  std::lock_guard lock(mu_);
  return id_;
}

std::optional<mvc::Tunnel> ClientModel::findTunnel(const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(url);
  if (it == tunnels_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<void> ClientModel::update() { co_await ctl_->Update(shared_from_this()); }

asio::awaitable<void> ClientModel::publishQueued() {
  updateQueued_ = false;  // a change from here on queues a publication of its own
  co_await update();
}

void ClientModel::updateSoon(asio::any_io_executor here) {
  if (updateQueued_.exchange(true)) return;
  // A guarded task: a publication that fails is reported as a crash, never
  // lost on a loop that has no one to hear it.
  auto publish = [self = shared_from_this()] {
    self->ctl_->Go([self]() { return self->publishQueued(); }, self->executor_);
  };
  if (timings_.publishDelay.count() <= 0) {
    publish();
    return;
  }
  // Armed on the caller's own loop, the timer wakes no other thread.
  auto timer = std::make_shared<asio::steady_timer>(here, timings_.publishDelay);
  timer->async_wait([timer, publish](boost::system::error_code) { publish(); });
}

}  // namespace holvo::client
