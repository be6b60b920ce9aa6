/*
 * Turns the command line, an optional YAML file and built-in defaults into the settings holvod
 * starts with. Each option is registered with a flag set that hands back a reference to its value.
 * The command line is parsed first, the file it names is then applied to the same flags, and only
 * after that are the values checked and copied into the result. The order matters, because the
 * references hold defaults until both steps are done. A failure or a help request returns early
 * with an exit status, so the options are complete only when none is set.
 */
#include "server/options.h"

#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "server/cluster_config.h"
#include "server/config_file.h"
#include "server/dev_certificate.h"
#include "server/hosts.h"
#include "util/flags.h"
#include "util/format.h"

namespace holvo::server {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUsageTrailer =
    "\n"
    "holvod serves holvo clients: control and proxy connections on the tunnel\n"
    "address, the tunnels' visitors on the http and https addresses and, for\n"
    "tcp tunnels, on ports of the tunnel address's host.\n"
    "\n"
    "Examples:\n"
    "\tholvod -tunnelAddr=127.0.0.1:4443 -httpAddr=127.0.0.1:8080 -httpsAddr=127.0.0.1:8443\n"
    "\tholvod -domain=tunnels.example.com -httpAddr=:80 -httpsAddr=:443 \\\n"
    "\t       -tlsCrt=/etc/holvod/site.crt -tlsKey=/etc/holvod/site.key -authtokens=secret1,secret2\n"
    "\tholvod -cluster=http://10.0.0.1:2379,http://10.0.0.2:2379 -nodeAddr=10.0.0.1:7443 \\\n"
    "\t       -clusterCrt=/etc/holvod/node.crt -clusterKey=/etc/holvod/node.key \\\n"
    "\t       -clusterCA=/etc/holvod/cluster-ca.crt\n";

// Cuts the list at commas, trims spaces and tabs, and drops entries that are left blank: "a, b,,c"
// gives a, b and c, and an empty list gives no entries. Serves both the auth tokens and the etcd
// URLs.
std::vector<std::string> splitTokens(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string token = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::size_t first = token.find_first_not_of(" \t");
    std::size_t last = token.find_last_not_of(" \t");
    if (first != std::string::npos) out.push_back(token.substr(first, last - first + 1));
    // The last entry has no comma after it and ends the loop here. After a trailing comma, as in
    // "a,", start is 2, the size of the list, where substr still yields an empty token; that one
    // is dropped above.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string DefaultTlsDir() {
  const char* dir = std::getenv("HOLVOD_TLS_DIR");
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return dir != nullptr ? dir : "";
}

ParsedOptions ParseOptions(const std::vector<std::string>& argv, std::ostream& errOut) {
  ParsedOptions result;
  const std::string program = argv.empty() ? std::string("holvod") : argv.front();
  const std::string tlsDir = DefaultTlsDir();
  // With HOLVOD_TLS_DIR at /etc/x, dev.crt becomes /etc/x/dev.crt. With no directory the path
  // stays empty, which selects the built-in certificate further down.
  auto defaultTlsFile = [&](const char* name) {
    return tlsDir.empty() ? std::string() : (fs::path(tlsDir) / name).string();
  };
  // The defaults of the addresses, the domain and multiplexing are read from a fresh ServerConfig,
  // so that they are not written a second time here.
  ServerConfig defaults;

  util::FlagSet flags(program);
  flags.SetOutput(errOut);
  auto usage = [&] {
    errOut << util::Sprintf("Usage: %s [OPTIONS]\nOptions:\n", program);
    flags.PrintDefaults();
    errOut << kUsageTrailer << std::flush;
  };
  flags.SetUsage(usage);
  // These are references into the flag set: take them before Parse, read them after it. A copy
  // made here would keep the default whatever the user passed.
  std::string& tunnelAddr = flags.String("tunnelAddr", defaults.tunnelAddr,
                                         "Address for holvo clients' control and proxy connections (TLS)");
  std::string& httpAddr =
      flags.String("httpAddr", defaults.httpAddr, "Address for the http visitors of tunnels; empty: none");
  std::string& httpsAddr =
      flags.String("httpsAddr", defaults.httpsAddr, "Address for the https visitors of tunnels; empty: none");
  std::string& domain =
      flags.String("domain", defaults.domain, "Domain under which tunnels get their subdomains");
  std::string& tlsCrt =
      flags.String("tlsCrt", defaultTlsFile("dev.crt"),
                   "Path to the TLS certificate (PEM) for the tunnel address and https visitors,\n"
                   "read again on SIGHUP. Empty: the built-in development certificate, for local\n"
                   "development only");
  std::string& tlsKey =
      flags.String("tlsKey", defaultTlsFile("dev.key"),
                   "Path to the TLS certificate's private key (PEM); empty: the built-in one");
  std::string& configFile = flags.String(
      "config", "", "Path to a YAML configuration file with options by name; the command line wins over it");
  std::string& authtokens = flags.String(
      "authtokens", "", "Comma-separated auth tokens that clients must present; empty: any client");
  bool& multiplex = flags.Bool("multiplex", defaults.settings.maxMuxConnections > 0,
                               "Offer clients multiplexed connections: many visitors over one connection");
  std::string& logto =
      flags.String("log", result.options.logto,
                   "Write log messages to this file. 'stdout' and 'none' have special meanings");
  std::string& loglevel = flags.String("log-level", result.options.loglevel,
                                       "The level of messages to log. One of: DEBUG, INFO, WARNING, ERROR");
  std::string& logformat = flags.String("log-format", "text",
                                        "The form of log lines: text, or json (one object per line, for log shippers)");
  std::string& cluster = flags.String(
      "cluster", "",
      "Comma-separated etcd client URLs: run as one node of a cluster that shares its tunnels\n"
      "through etcd. Empty: a single node");
  std::string& nodeAddr = flags.String(
      "nodeAddr", "", "Address (host:port) that the other nodes of the cluster reach this one on");
  std::string& clusterCrt = flags.String(
      "clusterCrt", "", "Path to this node's certificate (PEM) for the links between nodes");
  std::string& clusterKey = flags.String("clusterKey", "", "Path to the private key (PEM) of -clusterCrt");
  std::string& clusterCA = flags.String(
      "clusterCA", "", "Path to the cluster's CA certificate (PEM), which must have issued every node's");
  std::string& metricsAddr =
      flags.String("metricsAddr", "",
                   "Address for metrics in Prometheus text format, at /metrics: host:port, :port for every\n"
                   "interface, or a bare port for loopback; empty: none");

  std::vector<std::string> arguments;
  // The first element is the program's name, not an option; begin() + 1 would be out of range for
  // an empty argv.
  if (!argv.empty()) arguments.assign(argv.begin() + 1, argv.end());
  if (util::Error err = flags.Parse(arguments)) {
    result.exitStatus = err == util::ErrHelp() ? 0 : 2;
    return result;
  }
  // Has to follow Parse, as the file's path is itself an option and the flags must already know
  // which names the command line set.
  if (!configFile.empty()) {
    if (util::Error err = ApplyConfigFile(configFile, flags)) {
      errOut << "holvod: " << err.Message() << '\n';
      result.exitStatus = 1;
      return result;
    }
  }
  // The cluster's options only go together; when the file gave one of
  // them (what the command line did not set came from there), a wrong
  // combination is the file's mistake.
  const std::pair<const char*, const std::string*> clusterOptions[] = {
      {"cluster", &cluster},       {"nodeAddr", &nodeAddr},   {"clusterCrt", &clusterCrt},
      {"clusterKey", &clusterKey}, {"clusterCA", &clusterCA}};
  bool clusterFromFile = false;
  // All five default to empty, so a value that is not empty and was not set on the command line
  // came from the file. With nodeAddr in the file, a cluster check that fails below exits with 1
  // and names the file, instead of 2 with the usage text.
  for (const auto& [name, value] : clusterOptions) {
    if (!configFile.empty() && !flags.IsSet(name) && !value->empty()) clusterFromFile = true;
  }
  // Returns a copy of result made after the status is stored, so callers can return it directly.
  auto fail = [&](const std::string& message) {
    errOut << message << '\n';
    usage();
    result.exitStatus = 2;
    return result;
  };
  if (!flags.Args().empty()) return fail(util::Sprintf("holvod takes no arguments, got %v", flags.Args()));
  auto normalDomain = NormalizeHostname(domain);
  if (!normalDomain) return fail(util::Sprintf("Invalid domain %q", domain));
  std::optional<log::LineFormat> format = log::ParseLineFormat(logformat);
  if (!format) return fail(util::Sprintf("Invalid log format %q: one of text, json", logformat));

  ServerConfig& c = result.options.config;
  c.tunnelAddr = tunnelAddr;
  c.httpAddr = httpAddr;
  c.httpsAddr = httpsAddr;
  c.domain = *normalDomain;
  c.tls.certFile = tlsCrt;
  c.tls.keyFile = tlsKey;
  // An empty path is what asks for the built-in PEM text; the file name stays empty beside it.
  if (tlsCrt.empty()) c.tls.certPem = DevCertificatePem();
  if (tlsKey.empty()) c.tls.keyPem = DevKeyPem();
  c.authTokens = splitTokens(authtokens);
  // The flag only switches multiplexing off; when it is on, the limit stays the one ServerConfig
  // came with.
  if (!multiplex) c.settings.maxMuxConnections = 0;
  c.cluster.endpoints = splitTokens(cluster);
  c.cluster.nodeAddr = nodeAddr;
  c.cluster.certFile = clusterCrt;
  c.cluster.keyFile = clusterKey;
  c.cluster.caFile = clusterCA;
  if (util::Error err = CheckClusterConfig(c.cluster)) {
    if (!clusterFromFile) return fail(err.Message());
    errOut << "holvod: " << configFile << ": " << err.Message() << '\n';
    result.exitStatus = 1;
    return result;
  }
  result.options.logto = logto;
  result.options.loglevel = loglevel;
  result.options.logformat = *format;
  result.options.metricsAddr = metricsAddr;
  return result;
}

}  // namespace holvo::server
