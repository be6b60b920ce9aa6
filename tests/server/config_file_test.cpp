/*
 * Feeds small YAML texts through the option parser and checks the result: either the filled
 * options, or an exit status with the exact error text. ConfigFile writes a text to a temporary
 * file, and parse() hands its path to ParseOptions behind -config, so the file reader and the
 * command-line parser are tested together. The failure tests compare the entire error output, so a
 * reworded message in the server needs the same change in the tables here.
 */
#include "server/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "server/options.h"

namespace holvo::server {
namespace {

// A configuration file with the given text, removed at the end.
class ConfigFile {
 public:
  // The process id keeps test programs that run at the same time apart, and the counter does so
  // within one process: "holvod-812-0.conf", then "holvod-812-1.conf".
  explicit ConfigFile(const std::string& text)
      : path_(::testing::TempDir() + "holvod-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter_++) + ".conf") {
    // The unnamed stream dies at the end of this statement, which flushes and closes the file
    // before the parser opens it. Inserting a std::string writes its full size, so a NUL inside
    // the text reaches the file too.
    std::ofstream(path_) << text;
  }
  ~ConfigFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// Puts the program name and -config in front, so args holds only a case's further options; it is
// taken by value because the insertion changes it. Whatever was written to err is handed out on
// success as well as on failure.
ParsedOptions parse(const std::string& path, std::vector<std::string> args, std::string* errText = nullptr) {
  args.insert(args.begin(), {"holvod", "-config", path});
  std::ostringstream err;
  ParsedOptions parsed = ParseOptions(args, err);
  if (errText) *errText = err.str();
  return parsed;
}

TEST(ConfigFileTest, SetsEveryOptionByName) {
  ConfigFile file(
      "# holvod on a public host\n"
      "tunnelAddr: \"127.0.0.1:1\"\n"
      "httpAddr: 127.0.0.1:2\n"
      "httpsAddr: \"\"\n"
      "domain: Tunnels.Example.COM\n"
      "tlsCrt: /etc/holvod/site.crt\n"
      "tlsKey: /etc/holvod/site.key\n"
      "authtokens: [one, two]\n"
      "log: none\n"
      "log-level: DEBUG\n"
      "log-format: json\n"
      "metricsAddr: 9100\n"
      "cluster: [\"http://10.0.0.1:2379\", \"http://10.0.0.2:2379\"]\n"
      "nodeAddr: 10.0.0.1:7443\n"
      "clusterCrt: /etc/holvod/node.crt\n"
      "clusterKey: /etc/holvod/node.key\n"
      "clusterCA: /etc/holvod/cluster-ca.crt\n");
  std::string err;
  ParsedOptions p = parse(file.Path(), {}, &err);
  ASSERT_FALSE(p.exitStatus) << err;
  const ServerConfig& c = p.options.config;
  EXPECT_EQ(c.tunnelAddr, "127.0.0.1:1");
  EXPECT_EQ(c.httpAddr, "127.0.0.1:2");
  EXPECT_EQ(c.httpsAddr, "");
  // The domain is lowercased while it is read; the log level further down keeps its case.
  EXPECT_EQ(c.domain, "tunnels.example.com");
  EXPECT_EQ(c.tls.certFile, "/etc/holvod/site.crt");
  EXPECT_EQ(c.tls.keyFile, "/etc/holvod/site.key");
  EXPECT_EQ(c.tls.certPem, "");  // not the built-in certificate
  EXPECT_EQ(c.authTokens, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(p.options.logto, "none");
  EXPECT_EQ(p.options.loglevel, "DEBUG");
  EXPECT_EQ(p.options.logformat, log::LineFormat::Json);
  // YAML would allow 9100 as a number, but the option keeps it as text. A bare port is accepted
  // here, while "9100x" is refused in the table of mistakes.
  EXPECT_EQ(p.options.metricsAddr, "9100");
  EXPECT_EQ(c.cluster.endpoints, (std::vector<std::string>{"http://10.0.0.1:2379", "http://10.0.0.2:2379"}));
  EXPECT_EQ(c.cluster.nodeAddr, "10.0.0.1:7443");
  EXPECT_EQ(c.cluster.certFile, "/etc/holvod/node.crt");
  EXPECT_EQ(c.cluster.keyFile, "/etc/holvod/node.key");
  EXPECT_EQ(c.cluster.caFile, "/etc/holvod/cluster-ca.crt");
}

// Overriding works option by option: authtokens still comes from the file although two other keys
// are replaced. An empty "-httpAddr=" counts as given, so it does not fall back to the file's
// address. The plain text "a,b" splits at the comma into the same kind of list that a YAML
// sequence gives.
TEST(ConfigFileTest, TheCommandLineWins) {
  ConfigFile file("domain: file.example.com\nhttpAddr: \"127.0.0.1:2\"\nauthtokens: a,b\n");
  ParsedOptions p = parse(file.Path(), {"-domain=cli.example.com", "-httpAddr="});
  ASSERT_FALSE(p.exitStatus);
  EXPECT_EQ(p.options.config.domain, "cli.example.com");
  EXPECT_EQ(p.options.config.httpAddr, "");
  EXPECT_EQ(p.options.config.authTokens, (std::vector<std::string>{"a", "b"}));
}

TEST(ConfigFileTest, AnEmptyFileKeepsTheDefaults) {
  // Neither text holds a YAML value, and that must not be taken for a value of the wrong kind.
  for (const char* text : {"", "# nothing yet\n"}) {
    ConfigFile file(text);
    ParsedOptions p = parse(file.Path(), {});
    ASSERT_FALSE(p.exitStatus) << text;
    EXPECT_EQ(p.options.config.tunnelAddr, ":4443");
  }
}

TEST(ConfigFileTest, MistakesNameTheFileTheLineAndTheKey) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    // Begins with ":<line>" where the mistake has a place in the file, and with ": " where it lies
    // in the combination of options.
    std::string message;  // after "holvod: <path>"
    std::vector<std::string> args{};
  };
  const std::vector<Case> cases = {
      {"domain: example.com\ntlscrt: /x.crt\n", ":2: unknown key \"tlscrt\""},
      {"domain: a_b\n", ":1: domain: invalid domain \"a_b\""},
      // Checked even where the command line overrides it: the file is wrong.
      {"\n\ndomain: a_b\n", ":3: domain: invalid domain \"a_b\"", {"-domain=ok.example.com"}},
      {"tunnelAddr: nowhere\n", ":1: tunnelAddr: address nowhere: missing port in address"},
      {"httpsAddr: \"127.0.0.1:http\"\n", ":1: httpsAddr: address 127.0.0.1:http: invalid port \"http\""},
      {"log-level: LOUD\n", ":1: log-level: invalid level \"LOUD\": one of DEBUG, INFO, WARNING, ERROR"},
      {"log-format: xml\n", ":1: log-format: invalid log format \"xml\": one of text, json"},
      {"metricsAddr: \"9100x\"\n", ":1: metricsAddr: metrics address 9100x: missing port in address"},
      {"httpAddr: [a, b]\n", ":1: httpAddr: expected a single value, got a list"},
      {"cluster: [\"http://e:2379\", e2]\n", ":1: cluster: etcd endpoint \"e2\": want http://host:port"},
      {"nodeAddr: \":7443\"\n", ":1: nodeAddr: node address \":7443\": expected host:port that the other nodes can dial"},
      // Options that only go together: the file that gave one names itself.
      {"clusterKey: /k.pem\n", ": -nodeAddr, -clusterCrt, -clusterKey and -clusterCA need -cluster"},
      {"cluster: \"http://e:2379\"\n", ": -cluster needs -nodeAddr"},
      {"tlsKey:\n  path: /x\n", ":1: tlsKey: expected a single value, got a mapping"},
      {"authtokens: [a, [b]]\n", ":1: authtokens: expected a text in the list, got a list"},
      {"domain: a.com\ndomain: b.com\n", ":2: domain: given twice"},
      {"config: /etc/other.conf\n", ":1: config: a configuration file cannot name another"},
      {"- domain\n", ":1: expected option names with their values, got a list"},
      {"domain: a.com\nhttpAddr: [unclosed\n", ":3: end of sequence flow not found"},
      // Control characters in what the message quotes (yaml-cpp's own
      // text, a value from the file) are written as escapes: one line.
      {"authtokens:\n  - t3\0\nlog-level: DEBUG\n"s, ":3: unknown escape character: \\x0a"},
      {"httpsAddr: \"127.0.0.1:h\x1b[2J\"\n", ":1: httpsAddr: address 127.0.0.1:h\\x1b[2J: unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    ConfigFile file(c.text);
    std::string err;
    ParsedOptions p = parse(file.Path(), c.args, &err);
    // Ends the test when parsing succeeded, since the next line dereferences exitStatus.
    ASSERT_TRUE(p.exitStatus) << c.text;
    EXPECT_EQ(*p.exitStatus, 1) << c.text;
    EXPECT_EQ(err, "holvod: " + file.Path() + c.message + "\n") << c.text;
  }
}

TEST(ConfigFileTest, AFileThatCannotBeRead) {
  const std::string missing = ::testing::TempDir() + "holvod-no-such.conf";
  const std::string dir = ::testing::TempDir();
  // The system opens a directory for reading but fails the read, hence "open" in one message and
  // "read" in the other. /dev/zero has no end, so it has to be refused by its file type before
  // anything tries to read it whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, "open " + missing + ": no such file or directory"},
      {dir, "read " + dir + ": is a directory"},
      {"/dev/zero", "/dev/zero: not a regular file"},
  };
  for (const auto& [path, problem] : cases) {
    std::string err;
    ParsedOptions p = parse(path, {}, &err);
    ASSERT_TRUE(p.exitStatus) << path;
    EXPECT_EQ(*p.exitStatus, 1);
    EXPECT_EQ(err, "holvod: Failed to read the configuration file: " + problem + "\n");
  }
}

}  // namespace
}  // namespace holvo::server
