/*
 * Turns command-line arguments into option values that callers read through the references they
 * got when defining the options. Parse copies the arguments and calls parseOne until it reports a
 * stop or an error, with pos_ marking the next unread argument, then cuts off what was consumed.
 * Options must be defined before Parse, since a name missing from flags_ ends it with an error.
 * Bad arguments go through fail, which prints the message and the usage text, while Set returns
 * its errors without printing.
 */
#include "util/flags.h"

#include <iostream>

#include "util/format.h"

namespace holvo::util {

Error ErrHelp() { return Error("flag: help requested"); }

Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return {true, {}};
  }
  for (auto f : kFalse) {
    if (text == f) return {false, {}};
  }
  return {false, Errorf("strconv.ParseBool: parsing %q: invalid syntax", text)};
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

std::string& FlagSet::String(const std::string& name, std::string defaultValue, std::string usage) {
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  f.defaultText = defaultValue;
  f.value = std::move(defaultValue);
  // This reference points into the variant. Parsing and Set assign to the alternative already
  // held, never switching it, so the reference stays good.
  return std::get<std::string>(f.value);
}

bool& FlagSet::Bool(const std::string& name, bool defaultValue, std::string usage) {
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  f.defaultText = defaultValue ? "true" : "false";
  f.value = defaultValue;
  return std::get<bool>(f.value);
}

void FlagSet::PrintDefaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    bool isText = std::holds_alternative<std::string>(f.value);
    std::string entry = "  -" + name;
    if (isText) entry += " string";
    // A one-letter switch keeps its help on the same line; everything
    // else puts it on the next, after four blanks and a tab, which lines
    // up for both 4- and 8-column tab stops.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // A line break inside the help is followed by the same indent, so continuation lines align
    // with the first.
    for (char c : f.usage) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    if (isText && !f.defaultText.empty()) {
      entry += Sprintf(" (default %q)", f.defaultText);
    } else if (!isText && f.defaultText != "false") {
      entry += " (default " + f.defaultText + ")";
    }
    out += entry;
    out += '\n';
  }
  *out_ << out;
}

void FlagSet::usage() {
  if (usage_) {
    usage_();
    return;
  }
  *out_ << (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

Error FlagSet::fail(std::string message) {
  Error err(std::move(message));
  *out_ << err.Message() << '\n';
  usage();
  return err;
}

Result<bool> FlagSet::parseOne() {
  if (pos_ == args_.size()) return {false, {}};
  const std::string s = args_[pos_];
  if (s.size() < 2 || s[0] != '-') return {false, {}};
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      ++pos_;
      return {false, {}};
    }
  }
  std::string name = s.substr(dashes);
  // Refuses "---x" and "-=x" before pos_ moves, so the bad argument is still the first of Args()
  // afterwards.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return {false, fail("bad flag syntax: " + s)};
  }
  ++pos_;

  bool hasValue = false;
  std::string value;
  // Splits at the first equals sign: "-a=b=c" gives the name "a" and the value "b=c", and "-a="
  // gives an empty value that still counts as given.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      usage();
      return {false, ErrHelp()};
    }
    return {false, fail(Sprintf("flag provided but not defined: -%s", name))};
  }

  Flag& f = it->second;
  if (auto* b = std::get_if<bool>(&f.value)) {
    // A switch never looks at the next argument: in "-v false" the switch v becomes true, and
    // "false" is left as the first positional argument.
    if (hasValue) {
      auto parsed = ParseBool(value);
      if (parsed.err) {
        return {false, fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, parsed.err))};
      }
      *b = parsed.value;
    } else {
      *b = true;
    }
  } else {
    // A text option takes the next argument whatever it looks like.
    if (!hasValue && pos_ < args_.size()) {
      value = args_[pos_++];
      hasValue = true;
    }
    if (!hasValue) return {false, fail(Sprintf("flag needs an argument: -%s", name))};
    std::get<std::string>(f.value) = value;
  }
  // Reached only once the value is stored, so an option with a bad value is not recorded as set.
  given_.insert(name);
  return {true, {}};
}

Error FlagSet::Set(const std::string& name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Errorf("flag provided but not defined: -%s", name);
  if (auto* b = std::get_if<bool>(&it->second.value)) {
    auto parsed = ParseBool(value);
    if (parsed.err) return Errorf("invalid boolean value %q for -%s: %v", value, name, parsed.err);
    *b = parsed.value;
  } else {
    std::get<std::string>(it->second.value) = std::string(value);
  }
  return {};
}

Error FlagSet::Parse(const std::vector<std::string>& arguments) {
  args_ = arguments;
  pos_ = 0;
  Error err;
  for (;;) {
    auto step = parseOne();
    if (step.err || !step.value) {
      err = step.err;
      break;
    }
  }
  // Runs after an error too, so Args() never holds what was consumed.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(pos_));
  return err;
}

}  // namespace holvo::util
