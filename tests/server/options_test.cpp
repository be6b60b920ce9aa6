/*
 * Runs the server's command-line parser in process and checks either the configuration it yields
 * or the status and text it ends with. Each test passes its flags through one helper, which
 * supplies the program name and captures what the parser writes. An exit status that is set means
 * parsing ended early; one that is unset means the options are ready to use. One test also sets a
 * process environment variable, which the parser reads besides its arguments.
 */
#include "server/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "server/dev_certificate.h"

namespace holvo::server {
namespace {

// The captured text is copied to errText, unless that is null, whether or not parsing succeeded.
ParsedOptions parse(std::vector<std::string> args, std::string* errText = nullptr) {
  args.insert(args.begin(), "holvod");
  std::ostringstream err;
  ParsedOptions parsed = ParseOptions(args, err);
  if (errText) *errText = err.str();
  return parsed;
}

TEST(OptionsTest, Defaults) {
  ParsedOptions p = parse({});
  ASSERT_FALSE(p.exitStatus);
  const ServerConfig& c = p.options.config;
  EXPECT_EQ(c.tunnelAddr, ":4443");
  EXPECT_EQ(c.httpAddr, ":8080");
  EXPECT_EQ(c.httpsAddr, ":8443");
  EXPECT_EQ(c.domain, "localhost");
  // The built-in development certificate: no path of the source tree.
  EXPECT_EQ(c.tls.certFile, "");
  EXPECT_EQ(c.tls.keyFile, "");
  EXPECT_EQ(c.tls.certPem, DevCertificatePem());
  EXPECT_EQ(c.tls.keyPem, DevKeyPem());
  EXPECT_TRUE(c.authTokens.empty());
  // Multiplexing is on by default, expressed as a limit above zero; -multiplex=false turns the
  // same limit into 0.
  EXPECT_GT(c.settings.maxMuxConnections, 0u);
  EXPECT_EQ(p.options.logto, "stdout");
  EXPECT_EQ(p.options.loglevel, "INFO");
}

TEST(OptionsTest, Given) {
  // Mixes the accepted spellings: one dash or two, and a value after "=" or as the next argument.
  ParsedOptions p =
      parse({"-tunnelAddr=127.0.0.1:1", "--httpAddr", "127.0.0.1:2", "-httpsAddr=", "-domain=Example.COM",
             "-tlsCrt=/c", "--tlsKey=/k", "-authtokens= one, two ,,three", "-multiplex=false", "-log=none",
             "-log-level=DEBUG", "-log-format=json", "-metricsAddr=9100"});
  ASSERT_FALSE(p.exitStatus);
  const ServerConfig& c = p.options.config;
  EXPECT_EQ(c.tunnelAddr, "127.0.0.1:1");
  EXPECT_EQ(c.httpAddr, "127.0.0.1:2");
  // An empty value that was given replaces the default ":8443", so it differs from leaving the
  // flag out.
  EXPECT_EQ(c.httpsAddr, "");
  EXPECT_EQ(c.domain, "example.com");
  EXPECT_EQ(c.tls.certFile, "/c");
  EXPECT_EQ(c.tls.keyFile, "/k");
  // " one, two ,,three" is split at commas, each piece is trimmed and the empty one is dropped.
  EXPECT_EQ(c.authTokens, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(c.settings.maxMuxConnections, 0u);
  EXPECT_EQ(p.options.logto, "none");
  EXPECT_EQ(p.options.loglevel, "DEBUG");
  EXPECT_EQ(p.options.logformat, log::LineFormat::Json);
  EXPECT_EQ(p.options.metricsAddr, "9100");
  EXPECT_FALSE(c.cluster.Enabled());
}

TEST(OptionsTest, ClusterNode) {
  ParsedOptions p = parse({"-cluster=http://10.0.0.1:2379, http://[fd00::2]:2379/", "-nodeAddr=10.0.0.1:7443",
                           "-clusterCrt=/n.crt", "-clusterKey=/n.key", "-clusterCA=/ca.crt"});
  ASSERT_FALSE(p.exitStatus);
  const ClusterConfig& c = p.options.config.cluster;
  EXPECT_TRUE(c.Enabled());
  // The space after the comma goes, but the second endpoint keeps its trailing slash.
  EXPECT_EQ(c.endpoints, (std::vector<std::string>{"http://10.0.0.1:2379", "http://[fd00::2]:2379/"}));
  EXPECT_EQ(c.nodeAddr, "10.0.0.1:7443");
  EXPECT_EQ(c.certFile, "/n.crt");
  EXPECT_EQ(c.keyFile, "/n.key");
  EXPECT_EQ(c.caFile, "/ca.crt");
}

TEST(OptionsTest, EndsEarly) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // a part of what is written
  };
  // Some cluster rows have two faults: "-nodeAddr=:7443" also lacks the certificate flags, yet the
  // message must name the address.
  const std::vector<Case> cases = {
      {{"-h"}, 0, "Usage: holvod [OPTIONS]"},
      {{"--help"}, 0, "-tunnelAddr string"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"extra"}, 2, "holvod takes no arguments, got [extra]"},
      {{"-domain=bad_domain"}, 2, "Invalid domain \"bad_domain\""},
      {{"-log-format=xml"}, 2, "Invalid log format \"xml\": one of text, json"},
      {{"-h"}, 0, "-cluster string"},
      {{"-cluster=http://e:2379"}, 2, "-cluster needs -nodeAddr"},
      {{"-cluster=http://e:2379", "-nodeAddr=n:1"}, 2, "-cluster needs -clusterCrt, -clusterKey and -clusterCA"},
      {{"-cluster=http://e:2379", "-nodeAddr=:7443"}, 2, "node address \":7443\": expected host:port"},
      {{"-cluster=e:2379", "-nodeAddr=n:1"}, 2, "etcd endpoint \"e:2379\": want http://host:port"},
      {{"-cluster=http://e:2379/v3", "-nodeAddr=n:1"}, 2, "etcd endpoint \"http://e:2379/v3\": want http://host:port"},
      {{"-nodeAddr=n:1"}, 2, "-nodeAddr, -clusterCrt, -clusterKey and -clusterCA need -cluster"},
  };
  for (const Case& c : cases) {
    std::string err;
    ParsedOptions p = parse(c.args, &err);
    // Asserted rather than expected, because the next line dereferences the optional.
    ASSERT_TRUE(p.exitStatus) << c.args[0];
    EXPECT_EQ(*p.exitStatus, c.status) << c.args[0];
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    if (c.status == 2) {
      EXPECT_NE(err.find("Usage: holvod [OPTIONS]"), std::string::npos) << err;
    }
  }
}

TEST(OptionsTest, CertificateDirectoryFromTheEnvironment) {
  ::setenv("HOLVOD_TLS_DIR", "/etc/holvod", 1);
  // The variable is process-wide, so it is set only around this call; left behind, it would alter
  // the defaults other tests in this process see.
  ParsedOptions p = parse({});
  ::unsetenv("HOLVOD_TLS_DIR");
  EXPECT_EQ(p.options.config.tls.certFile, "/etc/holvod/dev.crt");
  EXPECT_EQ(p.options.config.tls.keyFile, "/etc/holvod/dev.key");
}

}  // namespace
}  // namespace holvo::server
