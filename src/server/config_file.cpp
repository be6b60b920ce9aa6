#include "server/config_file.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "conn/listen.h"
#include "log/logger.h"
#include "server/cluster_config.h"
#include "server/hosts.h"
#include "server/metrics_server.h"
#include "util/file.h"
#include "util/format.h"

namespace holvo::server {
namespace {

// A configuration file is a few hundred bytes; this bound only keeps a
// wrong path (a device, a huge log) from being read whole.
constexpr std::size_t kMaxConfigFileSize = 1 << 20;

// Options whose value may be written as a YAML list: its items are
// joined with commas, as the command line takes them.
const std::set<std::string, std::less<>> kListOptions = {"authtokens", "cluster"};

util::Error checkListenAddress(const std::string& value, bool mayBeEmpty) {
  if (value.empty() && mayBeEmpty) return {};
  return conn::ResolveListenAddress(value).err;
}

// Checks of the values that holvod would otherwise take as they are and
// only reject once it starts (or, for a log level, never), so that the
// error can still name the line.
using Check = std::function<util::Error(const std::string&)>;
const std::map<std::string, Check, std::less<>>& valueChecks() {
  static const std::map<std::string, Check, std::less<>> checks = {
      {"tunnelAddr", [](const std::string& v) { return checkListenAddress(v, false); }},
      {"httpAddr", [](const std::string& v) { return checkListenAddress(v, true); }},
      {"httpsAddr", [](const std::string& v) { return checkListenAddress(v, true); }},
      {"domain",
       [](const std::string& v) {
         return NormalizeHostname(v) ? util::Error() : util::Errorf("invalid domain %q", v);
       }},
      {"nodeAddr", [](const std::string& v) { return v.empty() ? util::Error() : CheckNodeAddress(v); }},
      {"cluster",
       [](const std::string& v) {
         std::size_t start = 0;
         while (start < v.size()) {
           std::size_t comma = std::min(v.find(',', start), v.size());
           std::string url = v.substr(start, comma - start);
           url.erase(0, std::min(url.find_first_not_of(' '), url.size()));
           if (!url.empty()) {
             if (util::Error err = CheckEtcdEndpoint(url)) return err;
           }
           start = comma + 1;
         }
         return util::Error();
       }},
      {"metricsAddr",
       [](const std::string& v) { return v.empty() ? util::Error() : ResolveMetricsAddress(v).err; }},
      {"log-format",
       [](const std::string& v) {
         return log::ParseLineFormat(v) ? util::Error()
                                        : util::Errorf("invalid log format %q: one of text, json", v);
       }},
      {"log-level",
       [](const std::string& v) {
         static const std::set<std::string, std::less<>> kLevels = {"DEBUG", "INFO", "WARNING", "ERROR"};
         return kLevels.contains(v) ? util::Error()
                                    : util::Errorf("invalid level %q: one of DEBUG, INFO, WARNING, ERROR", v);
       }},
  };
  return checks;
}

int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

std::string kindOf(const YAML::Node& node) {
  if (node.IsMap()) return "a mapping";
  if (node.IsSequence()) return "a list";
  return "a value";
}

// The option's value as the command line would give it.
util::Result<std::string> valueText(const std::string& name, const YAML::Node& value) {
  if (value.IsNull()) return {"", {}};
  if (value.IsScalar()) return {value.Scalar(), {}};
  if (value.IsSequence() && kListOptions.contains(name)) {
    std::string joined;
    for (const YAML::Node& item : value) {
      if (!item.IsScalar()) return {"", util::Errorf("expected a text in the list, got %s", kindOf(item))};
      if (!joined.empty()) joined += ',';
      joined += item.Scalar();
    }
    return {std::move(joined), {}};
  }
  return {"", util::Errorf("expected a single value, got %s", kindOf(value))};
}

util::Error applyDocument(const std::string& path, const YAML::Node& doc, util::FlagSet& flags) {
  if (doc.IsNull()) return {};  // an empty file sets nothing
  if (!doc.IsMap()) {
    return util::Errorf("%s:%d: expected option names with their values, got %s", path, lineOf(doc),
                        kindOf(doc));
  }
  std::set<std::string> seen;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const YAML::Node key = it->first;
    if (!key.IsScalar())
      return util::Errorf("%s:%d: expected an option name, got %s", path, lineOf(key), kindOf(key));
    const std::string name = key.Scalar();
    const int line = lineOf(key);
    if (name == "config")
      return util::Errorf("%s:%d: config: a configuration file cannot name another", path, line);
    if (!flags.Has(name)) return util::Errorf("%s:%d: unknown key %q", path, line, name);
    if (!seen.insert(name).second) return util::Errorf("%s:%d: %s: given twice", path, line, name);

    util::Result<std::string> text = valueText(name, it->second);
    if (text.err) return util::Errorf("%s:%d: %s: %s", path, line, name, text.err.Message());
    if (auto check = valueChecks().find(name); check != valueChecks().end()) {
      if (util::Error err = check->second(text.value))
        return util::Errorf("%s:%d: %s: %s", path, line, name, err.Message());
    }
    if (flags.IsSet(name)) continue;  // the command line wins
    if (util::Error err = flags.Set(name, text.value)) {
      return util::Errorf("%s:%d: %s: %s", path, line, name, err.Message());
    }
  }
  return {};
}

// The messages quote values from the file, and yaml-cpp quotes the
// offending character raw: a control character would break the one-line
// error, or reach the terminal, so those are written as escapes.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

util::Error applyConfigFile(const std::string& path, util::FlagSet& flags) {
  util::Result<std::string> content = util::ReadSmallFile(path, kMaxConfigFileSize);
  if (content.err) return util::Errorf("Failed to read the configuration file: %s", content.err.Message());
  YAML::Node doc;
  try {
    doc = YAML::Load(content.value);
  } catch (const YAML::ParserException& e) {
    return util::Errorf("%s:%d: %s", path, e.mark.line + 1, e.msg);
  } catch (const YAML::Exception& e) {
    return util::Errorf("%s: %s", path, e.what());
  }
  try {
    return applyDocument(path, doc, flags);
  } catch (const YAML::Exception& e) {
    return util::Errorf("%s: %s", path, e.what());
  }
}

}  // namespace

util::Error ApplyConfigFile(const std::string& path, util::FlagSet& flags) {
  util::Error err = applyConfigFile(path, flags);
  return err ? util::Error(printable(err.Message())) : err;
}

}  // namespace holvo::server
