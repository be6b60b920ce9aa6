// ServerCertificate: the certificate and key that holvod's TLS ports (the
// tunnel port and the https front) present, replaceable while it runs.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "conn/tls.h"
#include "util/error.h"

namespace holvo::server {

class ServerCertificate {
 public:
  // Loads the certificate and key; the error names the file and the
  // problem ("Failed to load certificate /x.crt: No such file or
  // directory", "Key /x.key does not match certificate: ...").
  static util::Result<std::shared_ptr<ServerCertificate>> Load(conn::ServerTlsOptions options);

  // The context for a connection that starts now. A connection holds the
  // context it started with, so a Reload never touches open connections.
  std::shared_ptr<boost::asio::ssl::context> Context() const;

  // Reads the certificate and key files again. On an error the current
  // context stays and the error says why.
  util::Error Reload();

  // The certificate file, or a name for a certificate given as text.
  std::string Source() const;

  explicit ServerCertificate(conn::ServerTlsOptions options,
                             std::shared_ptr<boost::asio::ssl::context> context);

 private:
  const conn::ServerTlsOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace holvo::server
