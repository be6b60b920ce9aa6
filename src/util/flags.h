// A command-line option parser with the rules and messages that users of
// holvo and holvod meet:
//   - an option is -name or --name; a text option takes -name=value or
//     -name value; a switch takes only -name or -name=value;
//   - parsing stops at the first argument without a leading dash, at a lone
//     "-", or after "--" (which is dropped); the rest is positional;
//   - a later occurrence of an option replaces an earlier one;
//   - -h and -help, unless defined, ask for the usage text.
// On an error the parser writes one line and the usage text to its output
// and returns the error; the caller decides how to end.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace holvo::util {

// Returned by FlagSet::Parse for -h or -help.
Error ErrHelp();

// Truth values as users write them: 1 t T TRUE true True and
// 0 f F FALSE false False. Anything else gives the error
// `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view text);

class FlagSet {
 public:
  // `name` heads the default usage text ("Usage of name:").
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines an option. The returned reference holds its value and stays
  // valid as long as the set; it starts at the default.
  std::string& String(const std::string& name, std::string defaultValue, std::string usage);
  bool& Bool(const std::string& name, bool defaultValue, std::string usage);

  // Where error lines and the usage text go (standard error by default).
  void SetOutput(std::ostream& out) { out_ = &out; }
  std::ostream& Output() const { return *out_; }

  // Replaces the usage routine, which Parse calls on an error or -h.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // The option listing: per option, in byte order of the names, the line
  // "  -name" (plus " string" for a text option) and the help line, which
  // ends in (default "x") when the default is not empty or off.
  void PrintDefaults() const;

  // Parses the arguments that follow the program name. Returns ErrHelp()
  // for -h/-help, another error for a bad option, nothing on success.
  Error Parse(const std::vector<std::string>& arguments);

  // True when an option of this name is defined.
  bool Has(const std::string& name) const { return flags_.contains(name); }
  // Sets a defined option as -name=value would (a switch takes the truth
  // values of ParseBool), for values from elsewhere than the command line:
  // IsSet stays false. Errors: an undefined option, a bad truth value.
  Error Set(const std::string& name, std::string_view value);

  // The positional arguments left after Parse.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the command line set this option.
  bool IsSet(const std::string& name) const { return given_.contains(name); }
  // The names of the options that the command line set.
  const std::set<std::string>& Given() const { return given_; }

 private:
  struct Flag {
    std::string usage;
    std::string defaultText;
    std::variant<std::string, bool> value;
  };

  // One option at args_[0]; true to go on, false when parsing stops.
  Result<bool> parseOne();
  Error fail(std::string message);
  void usage();

  std::string name_;
  std::map<std::string, Flag> flags_;  // map nodes keep the references stable
  std::set<std::string> given_;
  std::vector<std::string> args_;  // while parsing, args_[pos_] is next
  std::size_t pos_ = 0;
  std::ostream* out_;
  std::function<void()> usage_;
};

}  // namespace holvo::util
