#include "server/cluster_config.h"

#include <string_view>

#include "conn/dial.h"
#include "util/format.h"

namespace holvo::server {

util::Error CheckEtcdEndpoint(const std::string& url) {
  std::string_view rest = url;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return util::Errorf("etcd endpoint %q: expected an http:// or https:// URL", url);
  }
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return util::Errorf("etcd endpoint %q: expected no path", url);
    rest = rest.substr(0, slash);
  }
  std::string host, port;
  if (util::Error err = conn::SplitHostPort(rest, host, port)) {
    return util::Errorf("etcd endpoint %q: %s", url, err.Message());
  }
  if (host.empty() || port.empty()) return util::Errorf("etcd endpoint %q: expected a host and a port", url);
  return {};
}

util::Error CheckNodeAddress(const std::string& addr) {
  std::string host, port;
  if (util::Error err = conn::SplitHostPort(addr, host, port)) {
    return util::Errorf("node %s", err.Message());
  }
  if (host.empty() || port.empty() || port == "0") {
    return util::Errorf("node address %q: expected host:port that the other nodes can dial", addr);
  }
  return {};
}

util::Error CheckClusterConfig(const ClusterConfig& config) {
  if (!config.Enabled()) {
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
