#include "server/node_tls.h"

#include "util/file.h"
#include "util/format.h"

namespace holvo::server {

namespace {

// A CA file holds one certificate or a short bundle.
constexpr std::size_t kMaxCaFile = 1 << 20;

}  // namespace

util::Result<NodeTls> LoadNodeTls(const ClusterConfig& config) {
  util::Result<std::string> ca = util::ReadSmallFile(config.caFile, kMaxCaFile);
  if (ca.err) return {{}, util::Errorf("Failed to read the cluster CA: %s", ca.err.Message())};
  auto server = conn::NewServerTlsContext(
      {.certFile = config.certFile, .keyFile = config.keyFile, .clientCas = {ca.value}});
  if (server.err) return {{}, util::Errorf("Cluster certificate: %s", server.err.Message())};
  // The server name is left empty: each link checks the certificate of the
  // node it dialled against that node's host.
  auto client = conn::NewClientTlsConfig(
      {.rootCerts = {ca.value}, .clientCertFile = config.certFile, .clientKeyFile = config.keyFile}, "");
  if (client.err) return {{}, util::Errorf("Cluster certificate: %s", client.err.Message())};
  return {NodeTls{std::move(server.value), std::move(client.value)}, {}};
}

}  // namespace holvo::server
