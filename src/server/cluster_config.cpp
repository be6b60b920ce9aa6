/*
 * Checks the cluster options by their text alone, dialling nothing, and returns the first problem
 * found or an empty error. CheckClusterConfig applies the other two checks to its endpoints and
 * node address; the configuration file's checks call those two directly for single values.
 */
#include "server/cluster_config.h"

#include "conn/dial.h"
#include "etcd/client.h"
#include "util/format.h"

namespace holvo::server {

util::Error CheckEtcdEndpoint(const std::string& url) {
  if (url.find(',') != std::string::npos) return util::Errorf("etcd endpoint %q: want http://host:port", url);
  return etcd::ParseEndpoints(url).err;
}

util::Error CheckNodeAddress(const std::string& addr) {
  std::string host, port;
  if (util::Error err = conn::SplitHostPort(addr, host, port)) {
    return util::Errorf("node %s", err.Message());
  }
  // ":7000" splits into an empty host, and port 0 names no port to dial.
  if (host.empty() || port.empty() || port == "0") {
    return util::Errorf("node address %q: expected host:port that the other nodes can dial", addr);
  }
  return {};
}

util::Error CheckClusterConfig(const ClusterConfig& config) {
  if (!config.Enabled()) {
    // Without endpoints a leftover cluster option is an error, so a forgotten -cluster does not
    // pass unnoticed.
    bool any = !config.nodeAddr.empty() || !config.certFile.empty() || !config.keyFile.empty() ||
               !config.caFile.empty();
    if (any) return util::Error("-nodeAddr, -clusterCrt, -clusterKey and -clusterCA need -cluster");
    return {};
  }
  for (const std::string& url : config.endpoints) {
    if (util::Error err = CheckEtcdEndpoint(url)) return err;
  }
  if (config.nodeAddr.empty()) return util::Error("-cluster needs -nodeAddr");
  if (util::Error err = CheckNodeAddress(config.nodeAddr)) return err;
  if (config.certFile.empty() || config.keyFile.empty() || config.caFile.empty()) {
    return util::Error("-cluster needs -clusterCrt, -clusterKey and -clusterCA: nodes link with mutual TLS");
  }
  return {};
}

}  // namespace holvo::server
