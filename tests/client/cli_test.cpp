/*
 * Checks how a command line becomes ParsedArgs and what is written to the two streams on the way.
 * Apart from one direct call to UsageText, the tests go through parse(), which supplies the
 * program name, captures both streams and hands everything back in one Outcome. Three results are
 * told apart: an exit status with output, a message in parsed.err with nothing written, and
 * options ready for use. The usage text is held here as a full copy, so a change to an option, a
 * default or an example has to be made here too.
 */
#include "client/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace holvo::client {
namespace {

// Compared as a whole, so tabs, spaces and the closing blank line count. The first line carries
// the program path that parse() puts in front, while the examples use the plain name.
const char* const kUsage =
    "Usage: ./bin/holvo [OPTIONS] <local port or address>\n"
    "Options:\n"
    "  -authtoken string\n"
    "    \tAuthentication token for identifying an holvo account\n"
    "  -config string\n"
    "    \tPath to holvo configuration file. (default: $HOME/.holvo)\n"
    "  -hostname string\n"
    "    \tRequest a custom hostname from the holvo server. (HTTP only) (requires CNAME of your DNS)\n"
    "  -httpauth string\n"
    "    \tusername:password HTTP basic auth creds protecting the public tunnel endpoint\n"
    "  -inspectaddr string\n"
    "    \tThe addr for inspect requests (default \"127.0.0.1:4040\")\n"
    "  -inspectpublic\n"
    "    \tShould export inspector to public access\n"
    "  -log string\n"
    "    \tWrite log messages to this file. 'stdout' and 'none' have special meanings (default \"none\")\n"
    "  -log-format string\n"
    "    \tThe form of log lines: text, or json (one object per line) (default \"text\")\n"
    "  -log-level string\n"
    "    \tThe level of messages to log. One of: DEBUG, INFO, WARNING, ERROR (default \"DEBUG\")\n"
    "  -proto string\n"
    "    \tThe protocol of the traffic over the tunnel (http+https|https|tcp) (default \"http+https\")\n"
    "  -serveraddr string\n"
    "    \tThe addr for server (default \"localhost:4443\")\n"
    "  -subdomain string\n"
    "    \tRequest a custom subdomain from the holvo server. (HTTP only)\n"
    "  -tls\n"
    "    \tUse dial for tls port\n"
    "  -tlsClientCrt string\n"
    "    \tPath to a TLS Client CRT file if server requires\n"
    "  -tlsClientKey string\n"
    "    \tPath to a TLS Client Key file if server requires\n"
    "\n"
    "Examples:\n"
    "\tholvo 80\n"
    "\tholvo -subdomain=example 8080\n"
    "\tholvo -proto=tcp 22\n"
    "\tholvo -hostname=\"example.com\" -httpauth=\"user:password\" 10.0.0.1\n"
    "\n"
    "\n"
    "Advanced usage: holvo [OPTIONS] <command> [command args] [...]\n"
    "Commands:\n"
    "\tholvo start [tunnel] [...]    Start tunnels by name from config file\n"
    "\thovlo start-all               Start all tunnels defined in config file\n"
    "\tholvo list                    List tunnel names from config file\n"
    "\tholvo help                    Print help\n"
    "\tholvo version                 Print holvo version\n"
    "\n"
    "Examples:\n"
    "\tholvo start www api blog pubsub\n"
    "\tholvo -log=stdout -config=holvo.yml start ssh\n"
    "\tholvo start-all\n"
    "\tholvo version\n"
    "\n";

struct Outcome {
  ParsedArgs parsed;
  std::string out, err;
};

// Puts the program name in slot 0, as in a real argv, so that a test lists just the words a user
// would type. The streams can be read only after ParseCommandLine has returned, which is why out
// and err start empty and are filled afterwards.
Outcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "./bin/holvo");
  std::ostringstream out, err;
  Outcome r{ParseCommandLine(args, out, err), "", ""};
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(CliTest, UsageTextByteForByte) {
  EXPECT_EQ(UsageText("./bin/holvo"), kUsage);
  // The help command ends with status 0, though its text goes to the error stream. The same text
  // asked for with -h ends with status 2, as the next test shows.
  Outcome help = parse({"help"});
  EXPECT_EQ(help.parsed.exitStatus, 0);
  EXPECT_EQ(help.err, kUsage);
  EXPECT_EQ(help.out, "");
}

TEST(CliTest, OptionErrorsAndHelpEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // before the usage text
  };
  // Where line is empty, the usage text has to stand alone, with no message before it. "-log" is
  // the last word in its case, so nothing is left to serve as its value. Two dashes are accepted,
  // as in --help, but three are bad syntax.
  const Case cases[] = {
      {{"-nope", "80"}, "flag provided but not defined: -nope\n"},
      {{"-log"}, "flag needs an argument: -log\n"},
      {{"-tls=maybe", "80"},
       "invalid boolean value \"maybe\" for -tls: strconv.ParseBool: parsing \"maybe\": invalid syntax\n"},
      {{"---log=x"}, "bad flag syntax: ---log=x\n"},
      {{"-h"}, ""},
      {{"--help", "80"}, ""},
  };
  for (const auto& c : cases) {
    Outcome r = parse(c.args);
    EXPECT_EQ(r.parsed.exitStatus, 2) << c.line;
    EXPECT_EQ(r.err, c.line + kUsage);
    EXPECT_EQ(r.out, "");
  }
}

// Failures in this table set no exit status and print nothing: the message travels in parsed.err,
// and showing it is left to the caller.
TEST(CliTest, Commands) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> commandArgs;
    std::string err;
  };
  // A single word that is no command is taken as the address: command becomes "default" and the
  // word its argument. Case matters, so "Version" is an address too. Options end at the first
  // plain word, so in {"80", "-subdomain=x"} the second word counts as another address and the
  // count is 2, while "start" receives "-log=stdout" as an argument. After "--" even "-5" is a
  // plain word.
  const Case cases[] = {
      {{}, "", {},
       "Error: Specify a local port to tunnel to, or an holvo command.\n\nExample: To expose port 80, run 'holvo 80'"},
      {{"80"}, "default", {"80"}, ""},
      {{"Version"}, "default", {"Version"}, ""},
      {{"-subdomain=x", "80"}, "default", {"80"}, ""},
      {{"80", "81"}, "80", {}, "You may only specify one port to tunnel to on the command line, got 2: [80 81]"},
      {{"80", "-subdomain=x"},
       "80",
       {},
       "You may only specify one port to tunnel to on the command line, got 2: [80 -subdomain=x]"},
      {{"list", "a"}, "list", {"a"}, ""},
      {{"start"}, "start", {}, ""},
      {{"start", "-log=stdout", "ssh"}, "start", {"-log=stdout", "ssh"}, ""},
      {{"start-all", "x"}, "start-all", {"x"}, ""},
      {{"--", "-5"}, "default", {"-5"}, ""},
      {{"-log-format=xml", "80"}, "", {}, "Invalid log format \"xml\": one of text, json"},
  };
  for (const auto& c : cases) {
    Outcome r = parse(c.args);
    EXPECT_FALSE(r.parsed.exitStatus) << c.command;
    EXPECT_EQ(r.parsed.options.command, c.command);
    EXPECT_EQ(r.parsed.options.args, c.commandArgs);
    EXPECT_EQ(r.parsed.err.Message(), c.err);
    // Joining the streams checks in one step that neither was written to.
    EXPECT_EQ(r.out + r.err, "");
  }
}

TEST(CliTest, VersionIgnoresFurtherWords) {
  Outcome r = parse({"version", "extra"});
  EXPECT_EQ(r.parsed.exitStatus, 0);
  // The version goes to the output stream, unlike the help text.
  EXPECT_EQ(r.out, "3.0\n");
  EXPECT_EQ(r.err, "");
}

TEST(CliTest, OptionValuesAndWhichWereGiven) {
  Outcome defaults = parse({"80"});
  const Options& d = defaults.parsed.options;
  EXPECT_EQ(d.logto, "none");
  EXPECT_EQ(d.loglevel, "DEBUG");
  EXPECT_EQ(d.logformat, log::LineFormat::Text);
  EXPECT_EQ(d.protocol, "http+https");
  EXPECT_EQ(d.serveraddr, kDefaultServerAddr);
  EXPECT_EQ(d.inspectaddr, "127.0.0.1:4040");
  // given records which options were typed, apart from their values, so an untouched default can
  // be told from the same value given on purpose.
  EXPECT_TRUE(d.given.empty());

  // Mixes the accepted spellings: one dash or two, and the value after "=" or as the next word.
  // -inspectpublic and -tls take no following word, so the option after them is still read as an
  // option.
  Outcome r = parse({"--log=stdout", "-log-level", "INFO", "-log-format=json", "-config=c.yml", "-authtoken=t", "-httpauth=u:p",
                 "-hostname=h.example", "-proto=tcp", "-subdomain=s", "-inspectaddr=:5000", "-serveraddr=s:1",
                 "-inspectpublic", "-tls", "-tlsClientCrt=c.crt", "-tlsClientKey", "c.key", "22"});
  const Options& o = r.parsed.options;
  EXPECT_EQ(o.logto, "stdout");
  EXPECT_EQ(o.loglevel, "INFO");
  EXPECT_EQ(o.logformat, log::LineFormat::Json);
  EXPECT_EQ(o.config, "c.yml");
  EXPECT_EQ(o.authtoken, "t");
  EXPECT_EQ(o.httpauth, "u:p");
  EXPECT_EQ(o.hostname, "h.example");
  EXPECT_EQ(o.protocol, "tcp");
  EXPECT_EQ(o.subdomain, "s");
  EXPECT_EQ(o.inspectaddr, ":5000");
  EXPECT_EQ(o.serveraddr, "s:1");
  EXPECT_TRUE(o.inspectpublic);
  EXPECT_TRUE(o.tls);
  EXPECT_EQ(o.tlsClientCrt, "c.crt");
  EXPECT_EQ(o.tlsClientKey, "c.key");
  EXPECT_EQ(o.args, std::vector<std::string>{"22"});
  EXPECT_TRUE(o.given.contains("serveraddr"));
  EXPECT_TRUE(o.given.contains("inspectaddr"));
}

}  // namespace
}  // namespace holvo::client
