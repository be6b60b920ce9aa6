#include "server/cert_reload.h"

#include <csignal>

#include "log/logger.h"

namespace holvo::server {

util::Error ReloadCertificate(ServerCertificate& certificate) {
  util::Error err = certificate.Reload();
  if (err) {
    log::Error("Kept the current certificate, the new one did not load: %s", err.Message());
  } else {
    log::Info("Reloaded the certificate from %s", certificate.Source());
  }
  return err;
}

CertificateReloader::CertificateReloader(boost::asio::io_context& io,
                                         std::shared_ptr<ServerCertificate> certificate)
    : hangup_(io, SIGHUP), certificate_(std::move(certificate)) {
  await();
}

CertificateReloader::~CertificateReloader() {
  boost::system::error_code ignored;
  hangup_.cancel(ignored);
}

void CertificateReloader::await() {
  hangup_.async_wait([this](boost::system::error_code ec, int) {
    if (ec) return;  // cancelled: the reloader is going away
    // Two small files read on the shared loop: a SIGHUP is rare, and the
    // loop only accepts and routes meanwhile.
    ReloadCertificate(*certificate_);
    await();
  });
}

}  // namespace holvo::server
