// Prefix logging. One process-wide root logger with at most a few filters
// (normally the one named "log" that LogTo installs); every long-lived object
// carries a PrefixLogger whose bracketed prefixes head its lines.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/record.h"
#include "log/writers.h"
#include "util/error.h"
#include "util/format.h"

// The source of a line: the logging routine's name and line, made once
// at compile time.
#define HOLVO_LOG_STRINGIFY2(x) #x
#define HOLVO_LOG_STRINGIFY(x) HOLVO_LOG_STRINGIFY2(x)
#define HOLVO_LOG_SOURCE(name) std::string_view(name ":" HOLVO_LOG_STRINGIFY(__LINE__))

namespace holvo::log {

// A text value longer than this (a host name, a path, an error from a
// peer) is cut in a log line and marked, so that no peer can make one
// line, or the log, as large as it likes. Whole messages are capped too.
inline constexpr std::size_t kMaxLoggedValue = 1024;
inline constexpr std::size_t kMaxLoggedMessage = 16 * 1024;

// Cuts a text to max bytes (at a character boundary) with a marker that
// says how much was left out; shorter texts stay as they are.
std::string CutForLog(std::string text, std::size_t max = kMaxLoggedValue);

// Formats as util::Sprintf does, with every text value cut by CutForLog
// and the whole message at kMaxLoggedMessage.
std::string FormatBounded(std::string_view format, std::span<util::FmtArg> args);
template <class... A>
std::string Format(std::string_view format, const A&... args) {
  std::array<util::FmtArg, sizeof...(A)> converted{util::MakeFmtArg(args)...};
  return FormatBounded(format, converted);
}

// "FINEST" ... "CRITICAL", exactly; anything else means Debug.
Level ParseLevel(std::string_view name);
// The four-letter label of a line: "FNST", "FINE", "DEBG", ...
std::string_view Label(Level level);

// Attaches the writer for the -log target: "none" attaches nothing,
// "stdout" a console writer, anything else a file writer for that path.
void LogTo(std::string_view target, std::string_view levelName, LineFormat format = LineFormat::Text);

// Installs (or replaces) a filter in the root logger.
void AddFilter(const std::string& name, Level minimum, std::shared_ptr<Writer> writer);
void RemoveFilter(const std::string& name);

// True when some filter takes records at this level. A call below every
// filter's level costs only this check.
bool Enabled(Level level);

// Hands a record to every filter that accepts its level, as it is: the
// logging operations below cut what they format, a caller of Emit answers
// for its own text.
// prefix: the PrefixLogger's, which message begins with.
void Emit(Level level, std::string_view source, std::string message, const std::string* prefix = nullptr);

class PrefixLogger;

// The six logging operations that every long-lived object offers. Objects
// implement GetLogger and get the rest.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual PrefixLogger& GetLogger() = 0;

  void AddLogPrefix(std::string_view prefix);
  void ClearLogPrefixes();

  template <class... A>
  void Debug(std::string_view format, const A&... args);
  template <class... A>
  void Info(std::string_view format, const A&... args);
  template <class... A>
  util::Error Warn(std::string_view format, const A&... args);
  template <class... A>
  util::Error Error(std::string_view format, const A&... args);
};

class PrefixLogger : public Logger {
 public:
  PrefixLogger() = default;
  explicit PrefixLogger(std::vector<std::string> prefixes);

  PrefixLogger& GetLogger() override { return *this; }
  const std::string& Prefix() const { return prefix_; }

  void addPrefix(std::string_view prefix);
  void clearPrefixes() { prefix_.clear(); }

  // Debug and Info format only when there are arguments; Warn and Error
  // always format and return an error holding the logged message.
  template <class... A>
  void debug(std::string_view format, const A&... args) {
    if (!Enabled(Level::Debug)) return;
    Emit(Level::Debug, HOLVO_LOG_SOURCE("holvo::log::PrefixLogger::Debug"), compose(format, args...), &prefix_);
  }
  template <class... A>
  void info(std::string_view format, const A&... args) {
    if (!Enabled(Level::Info)) return;
    Emit(Level::Info, HOLVO_LOG_SOURCE("holvo::log::PrefixLogger::Info"), compose(format, args...), &prefix_);
  }
  template <class... A>
  util::Error warn(std::string_view format, const A&... args) {
    std::string message = Format(pfx(format), args...);
    if (Enabled(Level::Warning)) Emit(Level::Warning, HOLVO_LOG_SOURCE("holvo::log::PrefixLogger::Warn"), message, &prefix_);
    return util::Error(std::move(message));
  }
  template <class... A>
  util::Error error(std::string_view format, const A&... args) {
    std::string message = Format(pfx(format), args...);
    if (Enabled(Level::Error)) Emit(Level::Error, HOLVO_LOG_SOURCE("holvo::log::PrefixLogger::Error"), message, &prefix_);
    return util::Error(std::move(message));
  }

 private:
  std::string pfx(std::string_view format) const {
    std::string out = prefix_;
    out += ' ';
    out += format;
    return out;
  }
  template <class... A>
  std::string compose(std::string_view format, const A&... args) const {
    if constexpr (sizeof...(A) == 0) {
      return pfx(format);
    } else {
      return Format(pfx(format), args...);
    }
  }

  std::string prefix_;
};

template <class... A>
PrefixLogger NewPrefixLogger(const A&... prefixes) {
  return PrefixLogger(std::vector<std::string>{std::string(prefixes)...});
}

inline void Logger::AddLogPrefix(std::string_view prefix) { GetLogger().addPrefix(prefix); }
inline void Logger::ClearLogPrefixes() { GetLogger().clearPrefixes(); }

template <class... A>
void Logger::Debug(std::string_view format, const A&... args) {
  GetLogger().debug(format, args...);
}
template <class... A>
void Logger::Info(std::string_view format, const A&... args) {
  GetLogger().info(format, args...);
}
template <class... A>
util::Error Logger::Warn(std::string_view format, const A&... args) {
  return GetLogger().warn(format, args...);
}
template <class... A>
util::Error Logger::Error(std::string_view format, const A&... args) {
  return GetLogger().error(format, args...);
}

// Package-level logging through the root logger with no prefix at all.
template <class... A>
void Info(std::string_view format, const A&... args) {
  if (!Enabled(Level::Info)) return;
  if constexpr (sizeof...(A) == 0) {
    Emit(Level::Info, HOLVO_LOG_SOURCE("holvo::log::Info"), std::string(format));
  } else {
    Emit(Level::Info, HOLVO_LOG_SOURCE("holvo::log::Info"), Format(format, args...));
  }
}
template <class... A>
void Debug(std::string_view format, const A&... args) {
  if (!Enabled(Level::Debug)) return;
  if constexpr (sizeof...(A) == 0) {
    Emit(Level::Debug, HOLVO_LOG_SOURCE("holvo::log::Debug"), std::string(format));
  } else {
    Emit(Level::Debug, HOLVO_LOG_SOURCE("holvo::log::Debug"), Format(format, args...));
  }
}
template <class... A>
util::Error Warn(std::string_view format, const A&... args) {
  std::string message = Format(format, args...);
  if (Enabled(Level::Warning)) Emit(Level::Warning, HOLVO_LOG_SOURCE("holvo::log::Warn"), message);
  return util::Error(std::move(message));
}
template <class... A>
util::Error Error(std::string_view format, const A&... args) {
  std::string message = Format(format, args...);
  if (Enabled(Level::Error)) Emit(Level::Error, HOLVO_LOG_SOURCE("holvo::log::Error"), message);
  return util::Error(std::move(message));
}

// For tests: collects every record at or above a level, synchronously,
// while it lives.
class Capture {
 public:
  explicit Capture(Level minimum = Level::Finest);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> Records() const;
  // True when some record's message contains the text (and, when given,
  // has that level).
  bool Contains(std::string_view text) const;
  bool Contains(Level level, std::string_view text) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::string name_;
};

}  // namespace holvo::log
