/*
 * Builds one Configuration from the file, the command line, the environment and the built-in
 * defaults. ResolveConfiguration reads the YAML into a Configuration and a separate table of raw
 * tunnel entries, or takes the whole file as a token, then lays the options over it and fills the
 * gaps. Only then are addresses normalised and tunnels checked, and the command comes last because
 * it selects from, or replaces, the finished tunnels. LoadConfiguration wraps this for the running
 * program: it exits when a status is set and reports the warnings.
 */
#include "client/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "client/config_address.h"
#include "log/logger.h"
#include "util/format.h"
#include "util/file.h"
#include "util/text.h"

namespace holvo::client {
namespace {

constexpr const char* kDefaultInspectAddr = "127.0.0.1:4040";
constexpr const char* kConfigName = ".holvo";
// A configuration file is a few hundred bytes; the bound keeps a wrong path
// (a device, a huge log) from being read without end.
constexpr std::size_t kMaxConfigFileSize = 1 << 20;

// ---- reading the YAML document ------------------------------------------
//
// Keys are matched exactly and unknown ones ignored; a value of the wrong
// kind leaves its field empty. Any scalar read as text keeps its written
// form, so `http: 8080` gives "8080".

// A tunnel entry as the file gives it: absent when it has no usable value.
using FileTunnels = std::map<std::string, std::optional<TunnelConfiguration>>;

// yaml-cpp tags an unquoted scalar "?" and a quoted one "!", so this tells `true` from `"true"`.
bool isPlain(const YAML::Node& n) { return n.Tag() == "?"; }

void readText(const YAML::Node& n, std::string& field) {
  if (n.IsScalar()) field = n.Scalar();
}

// Quoted text is not a boolean: `tls: "true"` leaves the field alone, while `tls: yes` sets it.
// Decoding goes through a local so that a failed conversion cannot touch the field.
void readBool(const YAML::Node& n, bool& field) {
  bool value = false;
  if (n.IsScalar() && (isPlain(n) || n.Tag() == "tag:yaml.org,2002:bool") &&
      YAML::convert<bool>::decode(n, value)) {
    field = value;
  }
}

// Accepts decimal, 0x and 0o forms: "0x1F90" loses its prefix and reads in base 16 as 8080. A bare
// leading zero does not mean octal, so "080" is 80. Anything unusable leaves the field unchanged.
void readPort(const YAML::Node& n, std::uint16_t& field) {
  if (!n.IsScalar() || !(isPlain(n) || n.Tag() == "tag:yaml.org,2002:int")) return;
  std::string text = n.Scalar();
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    base = text[1] == 'x' ? 16 : 8;
    text.erase(0, 2);
  }
  // Eight digits are at most 0xFFFFFFFF even in base 16, which fits an unsigned long of 32 bits,
  // so strtoul cannot overflow and errno need not be checked.
  if (text.empty() || text.size() > 8) return;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, base);
  // strtoul would skip leading blanks and accept a sign, so the first character must be a letter
  // or digit; this turns away "-1" and "+-1". The end check refuses trailing text such as "80a",
  // and the range check refuses 70000.
  if (*end != '\0' || !std::isalnum(static_cast<unsigned char>(text[0])) || value > 0xFFFF) return;
  field = static_cast<std::uint16_t>(value);
}

// The text of a mapping key; false for keys that are not scalars.
bool keyText(const YAML::Node& key, std::string& text) {
  // A null key, written `~`, counts as the empty name rather than being skipped.
  if (key.IsNull()) {
    text.clear();
    return true;
  }
  if (!key.IsScalar()) return false;
  text = key.Scalar();
  return true;
}

// Starts from defaults, so absent settings stay empty. A `proto` that is not a mapping leaves
// Protocols empty, which checkTunnels later reports with the tunnel's name.
TunnelConfiguration readTunnel(const YAML::Node& n) {
  TunnelConfiguration t;
  for (auto it = n.begin(); it != n.end(); ++it) {
    std::string key;
    if (!keyText(it->first, key)) continue;
    const YAML::Node v = it->second;
    if (key == "subdomain") {
      readText(v, t.Subdomain);
    } else if (key == "hostname") {
      readText(v, t.Hostname);
    } else if (key == "auth") {
      readText(v, t.HttpAuth);
    } else if (key == "remote_port") {
      readPort(v, t.RemotePort);
    } else if (key == "proto" && v.IsMap()) {
      for (auto p = v.begin(); p != v.end(); ++p) {
        std::string proto;
        if (!keyText(p->first, proto)) continue;
        // A protocol without a value is kept with an empty address so that checkTunnels still sees
        // it; one whose value is a list or mapping is dropped.
        if (p->second.IsScalar()) {
          t.Protocols[proto] = p->second.Scalar();
        } else if (p->second.IsNull()) {
          t.Protocols[proto] = "";
        }
      }
    }
  }
  return t;
}

void readDocument(const YAML::Node& doc, Configuration& c, FileTunnels& tunnels) {
  // An empty document loads as null and a bare word as a scalar; both leave every default in place
  // and are no error.
  if (!doc.IsMap()) return;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string key;
    if (!keyText(it->first, key)) continue;
    const YAML::Node v = it->second;
    if (key == "http_proxy") {
      readText(v, c.HttpProxy);
    } else if (key == "server_addr") {
      readText(v, c.ServerAddr);
    } else if (key == "inspect_addr") {
      readText(v, c.InspectAddr);
    } else if (key == "trust_host_root_certs") {
      readBool(v, c.TrustHostRootCerts);
    } else if (key == "auth_token") {
      readText(v, c.AuthToken);
    } else if (key == "tls") {
      readBool(v, c.TLS);
    } else if (key == "tls_client_crt") {
      readText(v, c.TLSClientCrt);
    } else if (key == "tls_client_key") {
      readText(v, c.TLSClientKey);
    } else if (key == "tunnels" && v.IsMap()) {
      // Should the key be repeated, the later mapping replaces the earlier one instead of mixing
      // with it.
      tunnels.clear();
      for (auto t = v.begin(); t != v.end(); ++t) {
        std::string name;
        if (!keyText(t->first, name)) continue;
        // An entry whose value is not a mapping has nothing to tunnel;
        // it is reported when the tunnels are checked.
        if (t->second.IsMap()) {
          tunnels[name] = readTunnel(t->second);
        } else {
          tunnels[name] = std::nullopt;
        }
      }
    }
  }
}

// Turns yaml-cpp's exceptions into an error value. After an error the two outputs may be partly
// filled and must be discarded.
util::Error parseYaml(const std::string& content, Configuration& c, FileTunnels& tunnels) {
  try {
    readDocument(YAML::Load(content), c, tunnels);
  } catch (const YAML::Exception& e) {
    return util::Error(e.what());
  }
  return {};
}

// A file that holds nothing but letters, digits, '_', '-' and '!' (after
// trimming) is a bare auth token.
bool isTokenFile(std::string_view content, std::string& token) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = content.find_first_not_of(kSpace);
  // A file of nothing but blanks is no token, so it behaves like an empty configuration.
  if (first == std::string_view::npos) return false;
  auto last = content.find_last_not_of(kSpace);
  std::string_view trimmed = content.substr(first, last - first + 1);
  // The unsigned type is needed because isalnum is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  for (unsigned char ch : trimmed) {
    if (!std::isalnum(ch) && ch != '_' && ch != '-' && ch != '!') return false;
  }
  token = std::string(trimmed);
  return true;
}

util::Error checkProxyUrl(const std::string& proxy) {
  auto url = boost::urls::parse_uri_reference(proxy);
  if (!url) return util::Errorf("parse %q: %s", proxy, url.error().message());
  std::string scheme = util::AsciiLower(url->scheme());
  if (scheme != "http" && scheme != "https") {
    return util::Errorf("Proxy url scheme must be 'http' or 'https', got %v", scheme);
  }
  return {};
}

// Normalises every address of the file's tunnels and fills in a missing
// subdomain or hostname from the tunnel's name.
util::Error checkTunnels(const FileTunnels& fileTunnels, std::map<std::string, TunnelConfiguration>& out) {
  for (const auto& [name, entry] : fileTunnels) {
    if (!entry || entry->Protocols.empty()) {
      return util::Errorf("Tunnel %s does not specify any protocols to tunnel.", name);
    }
    TunnelConfiguration t = *entry;
    // `addr` refers into the map of the copy `t`, so the normalised address replaces the written
    // one in place.
    for (auto& [proto, addr] : t.Protocols) {
      auto normalized = normalizeAddress(addr, util::Sprintf("for tunnel %s[%s]", name, proto));
      if (normalized.err) return normalized.err;
      addr = normalized.value;
      if (util::Error err = validateProtocol(proto, name)) return err;
    }
    if (t.Hostname.empty() && t.Subdomain.empty()) {
      (name.find('.') != std::string::npos ? t.Hostname : t.Subdomain) = name;
    }
    out[name] = std::move(t);
  }
  return {};
}

// Builds the tunnels of the default command from the command line.
util::Error defaultTunnels(const Options& opts, Configuration& c, std::vector<std::string>& warnings) {
  TunnelConfiguration t;
  t.Subdomain = opts.subdomain;
  t.Hostname = opts.hostname;
  t.HttpAuth = opts.httpauth;
  const std::string local = opts.args.empty() ? std::string() : opts.args.front();
  std::size_t start = 0;
  // Splits at each '+': for "http+https" the first pass takes "http" and moves start to 5, the
  // second finds no further '+' and takes "https". A trailing '+' yields an empty last piece,
  // which validateProtocol refuses. All pieces get the same local address.
  for (;;) {
    std::size_t plus = opts.protocol.find('+', start);
    std::string piece = opts.protocol.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (util::Error err = validateProtocol(piece, "default")) return err;
    auto addr = normalizeAddress(local, "");
    if (addr.err) return addr.err;
    t.Protocols[piece] = addr.value;
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  // The default command serves only what the command line describes; the file's tunnels are
  // dropped, though they had to pass checkTunnels first.
  c.Tunnels.clear();
  // InspectAddr has its final port by now, so the tunnel leads to the address the configuration
  // carries. The hostname and password must be copied before `t` is moved below.
  if (opts.inspectpublic) {
    TunnelConfiguration inspector;
    inspector.Protocols["http"] = c.InspectAddr;
    inspector.Hostname = t.Hostname;
    inspector.HttpAuth = t.HttpAuth;
    inspector.Captured = false;
    c.Tunnels["inspector"] = std::move(inspector);
    if (t.HttpAuth.empty()) warnings.push_back(std::string(kInspectPublicWithoutAuth));
  }
  c.Tunnels["default"] = std::move(t);
  return {};
}

util::Error applyCommand(const Options& opts, Configuration& c, std::ostream& out,
                         std::optional<int>& exitStatus, std::vector<std::string>& warnings) {
  const std::string& command = opts.command;
  // The map's order lists the names sorted. The status tells the caller to end once they are
  // written.
  if (command == "list") {
    std::string names;
    for (const auto& [name, t] : c.Tunnels) names += name + "\n";
    out << names << std::flush;
    exitStatus = 0;
  } else if (command == "start") {
    // The selection is built aside, so an unknown name fails before the configured tunnels are
    // touched. Naming a tunnel twice starts it once.
    if (opts.args.empty()) return util::Error("You must specify at least one tunnel to start");
    std::map<std::string, TunnelConfiguration> chosen;
    for (const auto& name : opts.args) {
      auto it = c.Tunnels.find(name);
      if (it == c.Tunnels.end()) {
        return util::Errorf("Requested to start tunnel %s which is not defined in the config file.", name);
      }
      chosen[name] = it->second;
    }
    c.Tunnels = std::move(chosen);
  } else if (command == "start-all") {
    // every tunnel of the file
  } else if (command == "default") {
    return defaultTunnels(opts, c, warnings);
  } else {
    return util::Errorf("Unknown command: %s", command);
  }
  return {};
}

// An option overrides the file only when it was written and has a value: `-serveraddr=` with
// nothing after it keeps the file's address.
bool given(const Options& opts, const char* name, const std::string& value) {
  return opts.given.contains(name) && !value.empty();
}

}  // namespace

std::string defaultPath() {
  std::string home;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked. The
  // directory string lives in `buf` and is copied out here.
  if (rc == 0 && found && found->pw_dir && *found->pw_dir) {
    home = found->pw_dir;
  } else {
    // The call returns its error number instead of relying on errno.
    std::string reason = rc != 0 ? util::ErrnoText(rc) : util::Sprintf("user: unknown userid %d", ::getuid());
    const char* env = std::getenv("HOME");
    home = env ? env : "";
    log::Warn("Failed to get user's home directory: %s. Using $HOME: %s", reason, home);
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // With no home at all the path is relative to the working directory. The root directory is
  // handled apart to give "/.holvo" rather than "//.holvo".
  if (home.empty()) return kConfigName;
  return home == "/" ? std::string("/") + kConfigName : home + "/" + kConfigName;
}

// "http+https" is accepted whole as a key of the file's `proto` mapping; from the command line it
// arrives already split.
util::Error validateProtocol(const std::string& protocol, const std::string& name) {
  if (protocol == "http" || protocol == "https" || protocol == "tcp" || protocol == "http+https") return {};
  return util::Errorf("Invalid protocol for %s: %s", name, protocol);
}

LoadedConfiguration ResolveConfiguration(const Options& opts, std::ostream& out) {
  LoadedConfiguration result;
  // Starts from a fresh result so that nothing gathered so far leaves with the error.
  auto failed = [&](util::Error err) {
    LoadedConfiguration r;
    r.err = std::move(err);
    return r;
  };

  const std::string path = opts.config.empty() ? defaultPath() : opts.config;
  log::Info("Reading configuration file %s", path);

  std::string content;
  // A read failure is an error only for a path given with -config. At the default path it leaves
  // the content empty, and the defaults apply.
  if (auto file = util::ReadSmallFile(path, kMaxConfigFileSize); file.err) {
    if (!opts.config.empty()) return failed(util::Errorf("Failed to read configuration file %s: %v", path, file.err));
  } else {
    content = std::move(file.value);
  }

  Configuration c;
  FileTunnels fileTunnels;
  if (util::Error err = parseYaml(content, c, fileTunnels)) {
    return failed(util::Errorf("Error parsing configuration file %s: %v", path, err));
  }

  // A file holding just "abc-123" is the same as one that sets only auth_token; the options and
  // defaults below still apply.
  if (std::string token; isTokenFile(content, token)) {
    c = Configuration{};
    fileTunnels.clear();
    c.AuthToken = token;
  }

  // The option can only switch TLS on; without it the file's setting stands.
  if (opts.tls) c.TLS = true;
  // The default fills a gap in the file first, and then a written option replaces either.
  if (c.ServerAddr.empty()) c.ServerAddr = kDefaultServerAddr;
  if (given(opts, "serveraddr", opts.serveraddr)) c.ServerAddr = opts.serveraddr;
  if (given(opts, "inspectaddr", opts.inspectaddr)) c.InspectAddr = opts.inspectaddr;
  if (given(opts, "tlsClientCrt", opts.tlsClientCrt)) c.TLSClientCrt = opts.tlsClientCrt;
  if (given(opts, "tlsClientKey", opts.tlsClientKey)) c.TLSClientKey = opts.tlsClientKey;
  if (c.InspectAddr.empty()) c.InspectAddr = kDefaultInspectAddr;
  // The environment is consulted only when the file names no proxy, so the file wins.
  if (c.HttpProxy.empty()) {
    const char* env = std::getenv("http_proxy");
    c.HttpProxy = env ? env : "";
  }

  // "disabled" is a marker, not an address, and has to skip normalisation. Any other address may
  // come back with a different port if its own is taken.
  if (c.InspectAddr != "disabled") {
    auto normalized = normalizeAddress(c.InspectAddr, "inspect_addr");
    if (normalized.err) return failed(normalized.err);
    auto unique = uniqueAddress(normalized.value);
    if (unique.err) return failed(unique.err);
    c.InspectAddr = unique.value;
  }

  auto server = normalizeAddress(c.ServerAddr, "server_addr");
  if (server.err) return failed(server.err);
  c.ServerAddr = server.value;

  if (!c.HttpProxy.empty()) {
    if (util::Error err = checkProxyUrl(c.HttpProxy)) return failed(err);
  }

  if (util::Error err = checkTunnels(fileTunnels, c.Tunnels)) return failed(err);

  c.LogTo = opts.logto;
  c.Path = path;
  // The command line's token wins over both auth_token and a bare token file.
  if (!opts.authtoken.empty()) c.AuthToken = opts.authtoken;

  // This must come last: `list` and `start` need the checked tunnels, and the default command uses
  // the resolved inspector address.
  if (util::Error err = applyCommand(opts, c, out, result.exitStatus, result.warnings)) return failed(err);
  result.config = std::move(c);
  return result;
}

// Warnings go to standard error as well as the log, since with the default log target "none" the
// user might otherwise miss them.
util::Result<Configuration> LoadConfiguration(const Options& opts) {
  LoadedConfiguration loaded = ResolveConfiguration(opts, std::cout);
  if (loaded.exitStatus) std::exit(*loaded.exitStatus);
  for (const auto& warning : loaded.warnings) {
    log::Warn("%s", warning);
    std::cerr << warning << '\n' << std::flush;
  }
  return {std::move(loaded.config), std::move(loaded.err)};
}

}  // namespace holvo::client
