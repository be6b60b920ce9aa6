/*
 * Checks how a configuration file, the command line and the environment are merged into one
 * Configuration, or into an error that leaves the record empty. The fixture writes the file,
 * parses a command line that points at it and passes the options to ResolveConfiguration.
 * Command-line values win over the file's, and defaults fill in what neither gives. The address
 * helpers are also called directly, to pin down how a bare port gains a host and how a taken port
 * is swapped. The tests share the process environment and a directory named by process id, so the
 * fixture resets both around each of its tests.
 */
#include "client/config.h"
#include "client/config_address.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace holvo::client {
namespace {

namespace fs = std::filesystem;
using Protocols = std::map<std::string, std::string>;

// load() is the usual way in. A test that needs a path which is not a readable file has to build
// its Options by hand.
class ConfigTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run side by side out of each other's files.
  // http_proxy is cleared because a value from the surrounding shell would be taken as the proxy
  // wherever the file names none.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("holvo-config-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::unsetenv("http_proxy");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& content) {
    std::string path = (dir_ / "holvo.yml").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed on. Binary mode writes the bytes as given, which the garbage
    // cases count on.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Loads with the given file content and command line; the inspector is
  // off unless the arguments say otherwise, so no fixed port is touched.
  LoadedConfiguration load(const std::string& content, std::vector<std::string> args) {
    std::vector<std::string> argv{"holvo", "-config=" + write(content)};
    // A file that mentions inspect_addr is left alone as well, because a value added on the
    // command line would hide the one from the file.
    if (std::find_if(args.begin(), args.end(), [](auto& a) { return a.starts_with("-inspectaddr"); }) == args.end() &&
        content.find("inspect_addr") == std::string::npos) {
      argv.push_back("-inspectaddr=disabled");
    }
    // The test's own words go last because options end at the first plain word. Placed after "80"
    // or "start", -inspectaddr=disabled would be read as an argument.
    argv.insert(argv.end(), args.begin(), args.end());
    std::ostringstream ignored;
    ParsedArgs parsed = ParseCommandLine(argv, ignored, ignored);
    // A command line that the parser refuses is reported here, so that it is not mistaken for a
    // failure of ResolveConfiguration.
    EXPECT_FALSE(parsed.err) << parsed.err.Message();
    EXPECT_FALSE(parsed.exitStatus);
    // The stream is shared by the loads of a test, so it is emptied to hold the output of this
    // load alone.
    out_.str("");
    return ResolveConfiguration(parsed.options, out_);
  }

  fs::path dir_;
  std::ostringstream out_;
};

TEST_F(ConfigTest, FileAndCommandLineMerge) {
  const std::string file =
      "auth_token: secret\n"
      "server_addr: tunnel.example:4443\n"
      "trust_host_root_certs: true\n"
      "tls: yes\n"
      "tls_client_crt: a.crt\n"
      "tls_client_key: a.key\n"
      "http_proxy: HTTP://proxy.example:3128\n"
      "unknown_key: [1, 2]\n"
      "tunnels:\n"
      "  www:\n"
      "    proto:\n"
      "      http: 8080\n"
      "    auth: \"user:pw\"\n"
      "  ssh:\n"
      "    proto: {tcp: 22}\n"
      "    remote_port: 2222\n"
      "  a.example:\n"
      "    proto: {https: 'localhost:3000'}\n"
      "  named:\n"
      "    subdomain: own\n"
      "    proto: {http: '[::1]:80'}\n";
  LoadedConfiguration r = load(file, {"start-all"});
  ASSERT_FALSE(r.err) << r.err.Message();
  const Configuration& c = r.config;
  EXPECT_EQ(c.AuthToken, "secret");
  EXPECT_EQ(c.ServerAddr, "tunnel.example:4443");
  // This comes from the argument that load() adds. The word is kept as it stands, although as an
  // address it would fail for want of a port.
  EXPECT_EQ(c.InspectAddr, "disabled");
  EXPECT_TRUE(c.TrustHostRootCerts);
  EXPECT_TRUE(c.TLS);
  EXPECT_EQ(c.TLSClientCrt, "a.crt");
  EXPECT_EQ(c.TLSClientKey, "a.key");
  EXPECT_EQ(c.HttpProxy, "HTTP://proxy.example:3128");
  EXPECT_EQ(c.LogTo, "none");
  EXPECT_EQ(c.Path, (dir_ / "holvo.yml").string());
  ASSERT_EQ(c.Tunnels.size(), 4u);
  const TunnelConfiguration& www = c.Tunnels.at("www");
  EXPECT_EQ(www.Protocols, (Protocols{{"http", "127.0.0.1:8080"}}));
  EXPECT_EQ(www.Subdomain, "www");
  EXPECT_EQ(www.Hostname, "");
  EXPECT_EQ(www.HttpAuth, "user:pw");
  EXPECT_EQ(c.Tunnels.at("ssh").RemotePort, 2222);
  EXPECT_EQ(c.Tunnels.at("ssh").Protocols, (Protocols{{"tcp", "127.0.0.1:22"}}));
  EXPECT_EQ(c.Tunnels.at("a.example").Hostname, "a.example");
  EXPECT_EQ(c.Tunnels.at("a.example").Subdomain, "");
  EXPECT_EQ(c.Tunnels.at("a.example").Protocols, (Protocols{{"https", "localhost:3000"}}));
  EXPECT_EQ(c.Tunnels.at("named").Subdomain, "own");
  EXPECT_EQ(c.Tunnels.at("named").Protocols, (Protocols{{"http", "[::1]:80"}}));

  // Command-line values replace the file's; -tls cannot turn TLS off.
  r = load(file, {"-serveraddr=other:1", "-authtoken=cli", "-tlsClientCrt=b.crt", "-tls=false", "-log=stdout",
                  "start", "ssh", "ssh"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.config.ServerAddr, "other:1");
  EXPECT_EQ(r.config.AuthToken, "cli");
  EXPECT_EQ(r.config.TLSClientCrt, "b.crt");
  EXPECT_EQ(r.config.TLSClientKey, "a.key");
  EXPECT_TRUE(r.config.TLS);
  EXPECT_EQ(r.config.LogTo, "stdout");
  // start keeps just the tunnels it names, so www and the others are gone, and naming ssh twice
  // still gives one entry.
  ASSERT_EQ(r.config.Tunnels.size(), 1u);
  EXPECT_TRUE(r.config.Tunnels.contains("ssh"));
}

TEST_F(ConfigTest, ReadingRulesForValuesOfTheWrongKind) {
  LoadedConfiguration r = load(
      "server_addr: 4443\n"
      "tls: 'true'\n"
      "trust_host_root_certs: maybe\n"
      "auth_token: [a, b]\n"
      "tunnels:\n"
      "  t:\n"
      "    proto: {tcp: 22, http: [1], https: {a: b}}\n"
      "    remote_port: 70000\n"
      "    hostname: {x: y}\n",
      {"start-all"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.config.ServerAddr, "127.0.0.1:4443");
  EXPECT_FALSE(r.config.TLS);
  EXPECT_FALSE(r.config.TrustHostRootCerts);
  EXPECT_EQ(r.config.AuthToken, "");
  const TunnelConfiguration& t = r.config.Tunnels.at("t");
  EXPECT_EQ(t.Protocols, (Protocols{{"tcp", "127.0.0.1:22"}}));
  EXPECT_EQ(t.RemotePort, 0);
  EXPECT_EQ(t.Subdomain, "t");
}

TEST_F(ConfigTest, TokenFile) {
  // A file holding a single word is read as the auth token, and the remaining settings keep their
  // defaults.
  LoadedConfiguration r = load("abc123\n", {"start-all"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.config.AuthToken, "abc123");
  EXPECT_EQ(r.config.ServerAddr, kDefaultServerAddr);
  EXPECT_TRUE(r.config.Tunnels.empty());

  // The command line wins over a token file just as it does over a YAML key.
  r = load("  a-b_c!9 \n", {"-authtoken=cli", "start-all"});
  EXPECT_EQ(r.config.AuthToken, "cli");

  // A blank inside: plain YAML text, not a token.
  r = load("abc 123\n", {"start-all"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.config.AuthToken, "");
}

TEST_F(ConfigTest, DefaultCommand) {
  // An empty file is no error: the tunnel is built from the command line alone. The default
  // protocol http+https is split at the plus sign, so 80 gives two entries with the same address.
  LoadedConfiguration r = load("", {"80"});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.config.Tunnels.size(), 1u);
  const TunnelConfiguration& t = r.config.Tunnels.at("default");
  EXPECT_EQ(t.Protocols, (Protocols{{"http", "127.0.0.1:80"}, {"https", "127.0.0.1:80"}}));
  EXPECT_EQ(r.config.ServerAddr, kDefaultServerAddr);

  r = load("tunnels:\n  www:\n    proto: {http: 1}\n",
           {"-proto=tcp", "-subdomain=s", "-hostname=h.example", "-httpauth=u:p", "localhost:22"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // The www tunnel of the file is not kept: the default command replaces the file's tunnels rather
  // than adding to them.
  ASSERT_EQ(r.config.Tunnels.size(), 1u);
  const TunnelConfiguration& d = r.config.Tunnels.at("default");
  EXPECT_EQ(d.Protocols, (Protocols{{"tcp", "localhost:22"}}));
  EXPECT_EQ(d.Subdomain, "s");
  EXPECT_EQ(d.Hostname, "h.example");
  EXPECT_EQ(d.HttpAuth, "u:p");
  EXPECT_EQ(d.RemotePort, 0);
}

TEST_F(ConfigTest, InspectPublicAddsTheInspectorTunnel) {
  LoadedConfiguration r = load("", {"-inspectpublic", "-hostname=h.example", "-httpauth=u:p", "-subdomain=s", "80"});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.config.Tunnels.size(), 2u);
  const TunnelConfiguration& i = r.config.Tunnels.at("inspector");
  // The tunnel leads to the inspector's own address, which is "disabled" here because load() asked
  // for that. Hostname and credentials are taken over from the command line, but the subdomain
  // stays empty in spite of -subdomain=s.
  EXPECT_EQ(i.Protocols, (Protocols{{"http", "disabled"}}));
  EXPECT_EQ(i.Hostname, "h.example");
  EXPECT_EQ(i.HttpAuth, "u:p");
  EXPECT_EQ(i.Subdomain, "");
  // The inspector's own traffic is never captured; the user's tunnel is.
  EXPECT_FALSE(i.Captured);
  EXPECT_TRUE(r.config.Tunnels.at("default").Captured);
  EXPECT_TRUE(r.warnings.empty());
}

TEST_F(ConfigTest, InspectPublicWithoutAPasswordIsWarnedOf) {
  LoadedConfiguration r = load("", {"-inspectpublic", "80"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // A warning does not fail the load: the configuration comes back as usual, with the text beside
  // it in warnings.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{std::string(kInspectPublicWithoutAuth)}));
  EXPECT_TRUE(load("", {"80"}).warnings.empty());
}

TEST_F(ConfigTest, Failures) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::string message;
  };
  // A valid file, so that the failures in the cases using it come from the names after start.
  const std::string good = "tunnels:\n  www:\n    proto: {http: 8080}\n  api:\n    proto: {http: 8081}\n";
  // An address from the command line has no key to name, hence the two blanks in "Invalid address
  // 'foo'". "http+" splits into http and an empty protocol, and the empty one is refused. The
  // protocols of the file's tunnels are checked even if the command starts none of them, so ftp
  // fails with "80" and with list too. A proxy without a scheme is reported with nothing after
  // "got".
  const Case cases[] = {
      {"server_addr: foo\n", {"80"}, "Invalid address server_addr 'foo': address foo: missing port in address"},
      {"", {"-serveraddr=a:b:c", "80"}, "Invalid address server_addr 'a:b:c': address a:b:c: too many colons in address"},
      {"", {"-inspectaddr=[::1", "80"}, "Invalid address inspect_addr '[::1': address [::1: missing ']' in address"},
      {"", {"-inspectaddr=[::1]", "80"}, "Invalid address inspect_addr '[::1]': address [::1]: missing port in address"},
      {"", {"foo"}, "Invalid address  'foo': address foo: missing port in address"},
      {"", {"Version"}, "Invalid address  'Version': address Version: missing port in address"},
      {"", {"-proto=ftp", "80"}, "Invalid protocol for default: ftp"},
      {"", {"-proto=", "80"}, "Invalid protocol for default: "},
      {"", {"-proto=http+", "80"}, "Invalid protocol for default: "},
      {"tunnels:\n  t:\n    proto: {ftp: 21}\n", {"80"}, "Invalid protocol for t: ftp"},
      {"tunnels:\n  t:\n    proto: {ftp: 21}\n", {"list"}, "Invalid protocol for t: ftp"},
      {"tunnels:\n  t:\n    proto: {http: foo}\n", {"start-all"},
       "Invalid address for tunnel t[http] 'foo': address foo: missing port in address"},
      {"tunnels:\n  t:\n    proto: {http: }\n", {"start-all"},
       "Invalid address for tunnel t[http] '': missing port in address"},
      {"tunnels:\n  t:\n", {"start-all"}, "Tunnel t does not specify any protocols to tunnel."},
      {"tunnels:\n  t: 8080\n", {"start-all"}, "Tunnel t does not specify any protocols to tunnel."},
      {"tunnels:\n  t:\n    subdomain: x\n", {"start-all"}, "Tunnel t does not specify any protocols to tunnel."},
      {"http_proxy: socks5://p:1080\n", {"80"}, "Proxy url scheme must be 'http' or 'https', got socks5"},
      {"http_proxy: proxy.example\n", {"80"}, "Proxy url scheme must be 'http' or 'https', got "},
      {good, {"start"}, "You must specify at least one tunnel to start"},
      {good, {"start", "www", "blog"}, "Requested to start tunnel blog which is not defined in the config file."},
      {good, {"start", "-log=stdout", "www"},
       "Requested to start tunnel -log=stdout which is not defined in the config file."},
  };
  for (const auto& c : cases) {
    LoadedConfiguration r = load(c.file, c.args);
    EXPECT_EQ(r.err.Message(), c.message) << c.file;
    // A failed load must not leave a partly filled record behind. Not even defaults remain:
    // ServerAddr is empty here, where a successful load without a server address has
    // kDefaultServerAddr.
    EXPECT_TRUE(r.config.Tunnels.empty());
    EXPECT_EQ(r.config.ServerAddr, "");
    EXPECT_FALSE(r.exitStatus);
  }
}

TEST_F(ConfigTest, ProxyFromTheEnvironment) {
  ::setenv("http_proxy", "https://proxy.example:8443", 1);
  LoadedConfiguration r = load("", {"80"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.config.HttpProxy, "https://proxy.example:8443");

  // The environment is just a fallback, so the file's proxy is used although http_proxy is still
  // set from above.
  r = load("http_proxy: http://file.example:3128\n", {"80"});
  EXPECT_EQ(r.config.HttpProxy, "http://file.example:3128");

  ::setenv("http_proxy", "socks5://p:1080", 1);
  // The scheme check covers a proxy taken from the environment as well as one from the file.
  r = load("", {"80"});
  EXPECT_EQ(r.err.Message(), "Proxy url scheme must be 'http' or 'https', got socks5");
  ::unsetenv("http_proxy");
}

TEST_F(ConfigTest, ListWritesTheNames) {
  LoadedConfiguration r = load("tunnels:\n  www:\n    proto: {http: 80}\n  ssh:\n    proto: {tcp: 22}\n", {"list"});
  EXPECT_EQ(r.exitStatus, 0);
  // ssh comes before www although the file has them the other way round, so the output does not
  // follow the order of the file. Without tunnels, list still succeeds and writes nothing.
  EXPECT_EQ(out_.str(), "ssh\nwww\n");

  r = load("", {"list"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ConfigTest, ConfigFileThatCannotBeRead) {
  // Filled in by hand because load() would first write a readable file. inspectaddr is entered in
  // given as well, as the parser does for an option that was typed.
  Options opts;
  opts.command = "default";
  opts.args = {"80"};
  opts.inspectaddr = "disabled";
  opts.given = {"inspectaddr"};
  std::ostringstream out;

  opts.config = (dir_ / "missing.yml").string();
  LoadedConfiguration r = ResolveConfiguration(opts, out);
  EXPECT_EQ(r.err.Message(), "Failed to read configuration file " + opts.config + ": open " + opts.config +
                                 ": no such file or directory");

  // A directory can be opened but not read, so the message says "read" where the one for the
  // missing file says "open".
  opts.config = dir_.string();
  r = ResolveConfiguration(opts, out);
  EXPECT_EQ(r.err.Message(),
            "Failed to read configuration file " + opts.config + ": read " + opts.config + ": is a directory");
  EXPECT_TRUE(r.config.Tunnels.empty());

  // A device is never read (it would never end).
  opts.config = "/dev/zero";
  r = ResolveConfiguration(opts, out);
  EXPECT_EQ(r.err.Message(), "Failed to read configuration file /dev/zero: /dev/zero: not a regular file");
}

TEST_F(ConfigTest, InspectorAddress) {
  // A file that turns the inspector off, and the command line that turns it
  // back on.
  LoadedConfiguration r = load("inspect_addr: disabled\n", {"80"});
  EXPECT_EQ(r.config.InspectAddr, "disabled");

  // A port that is taken is swapped for a free one on the same host.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // Writes the port the system chose back into addr. len has to hold the size of addr beforehand,
  // since the call reads it as well as sets it.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The port is stored in network byte order; without ntohs the test would go on to ask for a
  // different port on most machines.
  const std::string taken = std::to_string(ntohs(addr.sin_port));

  r = load("inspect_addr: disabled\n", {"-inspectaddr=:" + taken, "80"});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.config.InspectAddr.starts_with("127.0.0.1:")) << r.config.InspectAddr;
  EXPECT_NE(r.config.InspectAddr, "127.0.0.1:" + taken);

  auto unique = uniqueAddress("localhost:" + taken);
  ASSERT_FALSE(unique.err);
  // The host keeps its spelling: localhost is not turned into 127.0.0.1.
  EXPECT_TRUE(unique.value.starts_with("localhost:"));
  EXPECT_NE(unique.value, "localhost:" + taken);
  ::close(fd);

  // Once free, the same address is kept.
  unique = uniqueAddress("localhost:" + taken);
  EXPECT_EQ(unique.value, "localhost:" + taken);
  // The bare reason comes back here, without the "Invalid address" and name that normalizeAddress
  // puts in front.
  EXPECT_EQ(uniqueAddress("nope").err.Message(), "address nope: missing port in address");
}

TEST(AddressTest, Normalize) {
  struct Case {
    std::string in, out, err;
  };
  const Case cases[] = {
      {":3000", "127.0.0.1:3000", ""},
      {"3000", "127.0.0.1:3000", ""},
      {"localhost:3000", "localhost:3000", ""},
      {"0.0.0.0:80", "0.0.0.0:80", ""},
      {"[::1]:80", "[::1]:80", ""},
      {"[]:80", "127.0.0.1:80", ""},
      {"foo", "", "Invalid address n 'foo': address foo: missing port in address"},
      {"", "", "Invalid address n '': missing port in address"},
      {"::1", "", "Invalid address n '::1': address ::1: too many colons in address"},
      {"[::1]x:80", "", "Invalid address n '[::1]x:80': address [::1]x:80: missing port in address"},
      {"[::1]:80:1", "", "Invalid address n '[::1]:80:1': address [::1]:80:1: too many colons in address"},
      {"a[b:80", "", "Invalid address n 'a[b:80': address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "Invalid address n 'a]b:80': address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = normalizeAddress(c.in, "n");
    EXPECT_EQ(r.value, c.out) << c.in;
    EXPECT_EQ(r.err.Message(), c.err) << c.in;
  }
}

TEST(AddressTest, ValidateProtocolAndDefaultPath) {
  // A false error value means that the protocol was accepted. The combined http+https passes as
  // one word, while the match is by case, so HTTP is refused below.
  for (std::string p : {"http", "https", "tcp", "http+https"}) EXPECT_FALSE(validateProtocol(p, "t")) << p;
  EXPECT_EQ(validateProtocol("HTTP", "t").Message(), "Invalid protocol for t: HTTP");
  std::string path = defaultPath();
  EXPECT_TRUE(path.ends_with("/.holvo")) << path;
  // A leading slash means that the home directory has been filled in, not left as "$HOME".
  EXPECT_EQ(path.front(), '/');
}

// Whatever the file holds, loading ends in a configuration or a message
// naming the file: never a crash, never a half-filled record.
TEST_F(ConfigTest, GarbageNeverCrashes) {
  // Mixes broken YAML with valid YAML of an unexpected shape. The explicit length of 5 keeps the
  // leading zero byte, at which a plain literal would end. The runs of 5000 brackets test deep
  // nesting, and "&a [*a]" and "a: &x" hold references to themselves, which a careless walk would
  // follow without end.
  const std::string garbage[] = {
      "{",
      "[",
      "tunnels: [",
      "a: b: c",
      "\"unterminated",
      "key: 'x\n",
      "- a\nb: c\n",
      "tunnels:\n  - a\n  - b\n",
      "tunnels:\n  t:\n    proto: [http, 80]\n",
      "&a [*a]",
      "*undefined",
      "!!binary ~~~",
      "%YAML 9.9\n---\na: 1\n",
      std::string("\0\x01\x02\xff\xfe", 5),
      std::string("\xef\xbb\xbf") + "a: 1\n",
      "\t\tserver_addr: x\n",
      "? [a, b]\n: c\n",
      "tunnels:\n  ? {a: 1}\n  : {proto: {http: 80}}\n",
      std::string(5000, '[') + std::string(5000, ']'),
      std::string(5000, '{'),
      "a: &x\n  b: *x\n",
      "---\na: 1\n---\nb: [\n",
  };
  for (const auto& content : garbage) {
    LoadedConfiguration r = load(content, {"80"});
    // Either result is accepted, since some entries may well parse. What is fixed is that an error
    // has a text and an empty record, and that a success has exactly one tunnel, the default one
    // made from "80".
    if (r.err) {
      EXPECT_FALSE(r.err.Message().empty());
      EXPECT_TRUE(r.config.Tunnels.empty());
      EXPECT_EQ(r.config.ServerAddr, "");
    } else {
      EXPECT_EQ(r.config.Tunnels.size(), 1u) << content;
    }
  }
  // The malformed ones are reported as such, naming the file.
  for (std::string content : {"{", "tunnels: [", "\"unterminated", "a: b: c"}) {
    EXPECT_TRUE(load(content, {"80"}).err.Message().starts_with("Error parsing configuration file " +
                                                               (dir_ / "holvo.yml").string() + ": "))
        << content;
  }
}

}  // namespace
}  // namespace holvo::client
