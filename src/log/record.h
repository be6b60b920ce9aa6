// A log record and the writers that take records; the types that the
// logger and its writers share.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace holvo::log {

enum class Level : int { Finest = 0, Fine, Debug, Trace, Info, Warning, Error, Critical };

struct Record {
  Level level = Level::Debug;
  std::chrono::system_clock::time_point time;
  std::string source;
  std::string message;  // the prefix included, as the text form prints it
  // The prefix of a PrefixLogger's record ("[ctl:3e8] [client x]"); null
  // for a record made without one.
  std::optional<std::string> prefix = std::nullopt;
};

// A writer takes records and writes them as lines (on its own thread).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(Record record) = 0;
};

}  // namespace holvo::log
