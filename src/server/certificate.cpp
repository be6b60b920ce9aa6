#include "server/certificate.h"

namespace holvo::server {

util::Result<std::shared_ptr<ServerCertificate>> ServerCertificate::Load(conn::ServerTlsOptions options) {
  auto context = conn::NewServerTlsContext(options);
  if (context.err) return {nullptr, std::move(context.err)};
  return {std::make_shared<ServerCertificate>(std::move(options), std::move(context.value)), {}};
}

ServerCertificate::ServerCertificate(conn::ServerTlsOptions options,
                                     std::shared_ptr<boost::asio::ssl::context> context)
    : options_(std::move(options)), context_(std::move(context)) {}

std::shared_ptr<boost::asio::ssl::context> ServerCertificate::Context() const {
  std::lock_guard lock(mu_);
  return context_;
}

util::Error ServerCertificate::Reload() {
  // A whole new context rather than a new key pair in the current one: a
  // handshake in progress on another thread reads the current one.
  auto fresh = conn::NewServerTlsContext(options_);
  if (fresh.err) return std::move(fresh.err);
  std::lock_guard lock(mu_);
  context_ = std::move(fresh.value);
  return {};
}

std::string ServerCertificate::Source() const {
  return options_.certPem.empty() ? options_.certFile : std::string("the built-in certificate");
}

}  // namespace holvo::server
