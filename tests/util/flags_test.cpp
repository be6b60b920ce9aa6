/*
 * Pins down a command-line parser whose options are references that Parse and Set write through.
 * The tests cover values and leftover arguments, exact error and usage text, and the difference
 * between an option given on the command line and one set by other means. Values stay in the flag
 * set after a parse, so the table-driven cases each build a new Fixture.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace holvo::util {
namespace {

// The flag set must be declared before the references, because their initializers call it and
// members are initialized in declaration order. Output goes to a string so that tests can compare
// it, or check that nothing was written.
struct Fixture {
  FlagSet flags{"prog"};
  std::ostringstream out;
  std::string& name = flags.String("name", "none", "a name");
  std::string& empty = flags.String("empty", "", "no default");
  bool& on = flags.Bool("on", false, "a switch");

  Fixture() { flags.SetOutput(out); }
};

TEST(FlagsTest, ValuesAndPositionalArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool on;
    std::vector<std::string> rest;
  };
  // Options end at the first plain word, at "-" (kept as an argument) or after "--" (dropped). So
  // in "--name b x -on" the word "x" ends them, and "-on" is left over with the switch still
  // false. A switch takes a value only after '=', which is why "-on false" turns it on and leaves
  // "false" behind. When an option is repeated, the last value wins.
  const Case cases[] = {
      {{}, "none", false, {}},
      {{"-name=a", "x"}, "a", false, {"x"}},
      {{"--name", "b", "x", "-on"}, "b", false, {"x", "-on"}},
      {{"-name", "-on"}, "-on", false, {}},  // a text option takes the next word, dash or not
      {{"-on", "false"}, "none", true, {"false"}},
      {{"-on=false", "-name=a", "-name=b"}, "b", false, {}},
      {{"--on=T", "--", "-name=a"}, "none", true, {"-name=a"}},
      {{"-on", "-", "-name=a"}, "none", true, {"-", "-name=a"}},
      {{"-name="}, "", false, {}},
      {{"-name=a=b"}, "a=b", false, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_FALSE(f.flags.Parse(c.args)) << c.args.size();
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.on, c.on);
    EXPECT_EQ(f.flags.Args(), c.rest);
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagsTest, TruthValues) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Fixture f;
    EXPECT_FALSE(f.flags.Parse({"-on=" + t}));
    EXPECT_TRUE(f.on) << t;
  }
  for (std::string t : {"0", "f", "F", "FALSE", "false", "False"}) {
    Fixture f;
    // Starts from true, since the default is already false and a parse that did nothing would
    // pass.
    f.on = true;
    EXPECT_FALSE(f.flags.Parse({"-on=" + t}));
    EXPECT_FALSE(f.on) << t;
  }
}

TEST(FlagsTest, ErrorsWriteOneLineAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Messages name the option with one dash and without its value, so "--nope=1" is reported as
  // "-nope".
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {{"-on="}, "invalid boolean value \"\" for -on: strconv.ParseBool: parsing \"\": invalid syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    int usages = 0;
    // The replacement prints nothing, which leaves only the error line in the output and lets the
    // counter show one usage call for each error.
    f.flags.SetUsage([&] { ++usages; });
    Error err = f.flags.Parse(c.args);
    ASSERT_TRUE(err) << c.line;
    EXPECT_EQ(err.Message(), c.line);
    EXPECT_EQ(f.out.str(), c.line + "\n");
    EXPECT_EQ(usages, 1);
  }
}

TEST(FlagsTest, HelpPrintsOnlyTheUsage) {
  for (std::string arg : {"-h", "--help", "-help=x"}) {
    Fixture f;
    // Parsing stops at the help option, so the undefined "-nope" after it is not reported.
    EXPECT_EQ(f.flags.Parse({arg, "-nope"}), ErrHelp());
    EXPECT_EQ(f.out.str().rfind("Usage of prog:\n", 0), 0u) << f.out.str();
  }
  // A program that defines -h gets it as an ordinary option.
  Fixture f;
  bool& h = f.flags.Bool("h", false, "mine");
  EXPECT_FALSE(f.flags.Parse({"-h"}));
  EXPECT_TRUE(h);
}

TEST(FlagsTest, PrintDefaultsInByteOrderWithDefaults) {
  Fixture f;
  f.flags.Bool("v", false, "short switch");
  f.flags.Bool("Up", true, "upper first\nsecond line");
  f.flags.PrintDefaults();
  // Upper case sorts first because 'U' is 0x55 and 'e' is 0x65. Defaults of "" and false are left
  // out, and the one-letter switch keeps its text on the same line.
  EXPECT_EQ(f.out.str(),
            "  -Up\n    \tupper first\n    \tsecond line (default true)\n"
            "  -empty string\n    \tno default\n"
            "  -name string\n    \ta name (default \"none\")\n"
            "  -on\n    \ta switch\n"
            "  -v\tshort switch\n");
}

TEST(FlagsTest, GivenNamesOnlyWhatTheCommandLineSet) {
  Fixture f;
  // Both values equal the defaults, so IsSet must record that an option was present, not that its
  // value changed.
  EXPECT_FALSE(f.flags.Parse({"-on=false", "--name", "none"}));
  EXPECT_TRUE(f.flags.IsSet("on"));
  EXPECT_TRUE(f.flags.IsSet("name"));
  EXPECT_FALSE(f.flags.IsSet("empty"));
}

TEST(FlagsTest, SetFromElsewhereIsNotGiven) {
  Fixture f;
  EXPECT_TRUE(f.flags.Has("name"));
  EXPECT_FALSE(f.flags.Has("nope"));
  EXPECT_FALSE(f.flags.Set("name", "x"));
  EXPECT_FALSE(f.flags.Set("on", "true"));
  EXPECT_EQ(f.name, "x");
  EXPECT_TRUE(f.on);
  EXPECT_FALSE(f.flags.IsSet("name"));
  EXPECT_EQ(f.flags.Set("on", "yes").Message(),
            "invalid boolean value \"yes\" for -on: strconv.ParseBool: parsing \"yes\": "
            "invalid syntax");
  EXPECT_EQ(f.flags.Set("nope", "1").Message(), "flag provided but not defined: -nope");
  EXPECT_EQ(f.out.str(), "");  // no usage text: the caller reports
}

}  // namespace
}  // namespace holvo::util
