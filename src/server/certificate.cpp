#include "server/certificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/format.h"

namespace holvo::server {
namespace {

// The TLS library reads a folder as an empty file ("no start line"); the
// system's own words say what is wrong.
util::Error checkFile(const std::string& path, const char* what) {
  if (path.empty()) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
  if (fd >= 0) ::close(fd);
  if (err != 0) return util::Errorf("Failed to load %s %s: %s", what, path, std::strerror(err));
  return {};
}

util::Result<std::shared_ptr<boost::asio::ssl::context>> newContext(const conn::ServerTlsOptions& options) {
  if (options.certPem.empty()) {
    if (util::Error err = checkFile(options.certFile, "certificate")) return {nullptr, std::move(err)};
  }
  if (options.keyPem.empty()) {
    if (util::Error err = checkFile(options.keyFile, "key")) return {nullptr, std::move(err)};
  }
  return conn::NewServerTlsContext(options);
}

}  // namespace

util::Result<std::shared_ptr<ServerCertificate>> ServerCertificate::Load(conn::ServerTlsOptions options) {
  auto context = newContext(options);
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
  auto fresh = newContext(options_);
  if (fresh.err) return std::move(fresh.err);
  std::lock_guard lock(mu_);
  context_ = std::move(fresh.value);
  return {};
}

std::string ServerCertificate::Source() const {
  return options_.certPem.empty() ? options_.certFile : std::string("the built-in certificate");
}

}  // namespace holvo::server
