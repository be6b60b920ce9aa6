// Certificate renewal without a restart: on every SIGHUP holvod reads its
// certificate and key again (a certbot deploy hook sends one after each
// renewal). New connections get the new certificate, open ones keep
// theirs; a new file that does not load leaves the old certificate in
// place and the log says why.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>

#include "server/certificate.h"

namespace holvo::server {

class CertificateReloader {
 public:
  // Handles SIGHUP on io until destroyed.
  CertificateReloader(boost::asio::io_context& io, std::shared_ptr<ServerCertificate> certificate);
  ~CertificateReloader();
  CertificateReloader(const CertificateReloader&) = delete;
  CertificateReloader& operator=(const CertificateReloader&) = delete;

 private:
  void await();

  boost::asio::signal_set hangup_;
  std::shared_ptr<ServerCertificate> certificate_;
};

// Reloads the certificate once and logs the outcome; returns the error.
util::Error ReloadCertificate(ServerCertificate& certificate);

}  // namespace holvo::server
