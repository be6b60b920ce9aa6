/*
 * Routes log records to named filters, each pairing a minimum level with a writer. Enabled answers
 * from one cached atomic, the lowest minimum of the filters, so a call for a disabled level can
 * stop before it takes the mutex. Emit picks the matching writers under the mutex and writes to
 * them after releasing it. Every change to the filters takes the same mutex and recomputes the
 * cached level. Capture plugs into this path as one more filter that keeps its records in memory.
 */
#include "log/logger.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace holvo::log {
namespace {

struct Filter {
  Level minimum;
  std::shared_ptr<Writer> writer;
};

struct Root {
  std::mutex mu;
  std::map<std::string, Filter> filters;
  // One above Critical while there are no filters, so Enabled is false for every level.
  std::atomic<int> lowest{static_cast<int>(Level::Critical) + 1};

  // Call with mu held, after each change to filters. Minimums of Info (4) and Warning (5) give 4.
  // The relaxed store is enough because Emit checks each filter again under the lock.
  void recompute() {
    int low = static_cast<int>(Level::Critical) + 1;
    for (auto& [name, f] : filters) low = std::min(low, static_cast<int>(f.minimum));
    lowest.store(low, std::memory_order_relaxed);
  }
};

Root& root() {
  static auto* r = new Root();  // outlives every writer thread
  return *r;
}

}  // namespace

Level ParseLevel(std::string_view name) {
  static const std::pair<std::string_view, Level> kNames[] = {
      {"FINEST", Level::Finest}, {"FINE", Level::Fine},       {"DEBUG", Level::Debug},
      {"TRACE", Level::Trace},   {"INFO", Level::Info},       {"WARNING", Level::Warning},
      {"ERROR", Level::Error},   {"CRITICAL", Level::Critical}};
  for (auto& [n, l] : kNames) {
    if (n == name) return l;
  }
  return Level::Debug;
}

// Indexed by the level's number, so the labels must keep the order of the enum.
std::string_view Label(Level level) {
  static constexpr std::string_view kLabels[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};
  return kLabels[static_cast<int>(level)];
}

// Replacing a filter can destroy its old writer while mu is held, so a writer's destructor must
// not log: Emit would wait for the same mutex.
void AddFilter(const std::string& name, Level minimum, std::shared_ptr<Writer> writer) {
  auto& r = root();
  std::lock_guard lock(r.mu);
  r.filters[name] = Filter{minimum, std::move(writer)};
  r.recompute();
}

void RemoveFilter(const std::string& name) {
  auto& r = root();
  std::lock_guard lock(r.mu);
  r.filters.erase(name);
  r.recompute();
}

bool Enabled(Level level) {
  return static_cast<int>(level) >= root().lowest.load(std::memory_order_relaxed);
}

// The marker comes on top of max. With max 4, "abcé" (5 bytes) would be split inside the é, so
// keep falls to 3 and the result is "abc...[2 bytes cut]".
std::string CutForLog(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t keep = max;
  // Back to the start of a UTF-8 sequence, so the cut leaves no half character.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::size_t cut = text.size() - keep;
  text.resize(keep);
  text += util::Sprintf("...[%d bytes cut]", static_cast<std::uint64_t>(cut));
  return text;
}

namespace {

// Changes the argument in place and descends into lists, so a long text nested in one is cut as
// well.
void cutValue(util::FmtArg& a) {
  if (a.kind == util::FmtArg::Kind::String || a.kind == util::FmtArg::Kind::Error)
    a.s = CutForLog(std::move(a.s));
  for (auto& element : a.list) cutValue(element);
}

}  // namespace

std::string FormatBounded(std::string_view format, std::span<util::FmtArg> args) {
  for (auto& a : args) cutValue(a);
  return CutForLog(util::Vsprintf(format, args), kMaxLoggedMessage);
}

// The copied pointers keep a writer alive if its filter is removed meanwhile, so a record may
// still reach a writer after RemoveFilter returns.
void Emit(Level level, std::string_view source, std::string message, const std::string* prefix) {
  // Room for the few filters a process has without an allocation per line.
  boost::container::small_vector<std::shared_ptr<Writer>, 4> targets;
  {
    auto& r = root();
    std::lock_guard lock(r.mu);
    for (auto& [name, f] : r.filters) {
      if (static_cast<int>(level) >= static_cast<int>(f.minimum)) targets.push_back(f.writer);
    }
  }
  if (targets.empty()) return;
  Record rec{level, std::chrono::system_clock::now(), std::string(source), std::move(message),
             prefix ? std::optional<std::string>(*prefix) : std::nullopt};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The last target takes the record by move, so a single filter costs no copy.
    if (i + 1 == targets.size()) {
      targets[i]->Write(std::move(rec));
    } else {
      targets[i]->Write(rec);
    }
  }
}

// With "none" or a failed open, a "log" filter installed earlier stays in place.
void LogTo(std::string_view target, std::string_view levelName, LineFormat format) {
  if (target == "none") return;
  std::shared_ptr<Writer> writer =
      target == "stdout" ? NewConsoleWriter(1, format) : NewFileWriter(std::string(target), format);
  // Without a writer (the file could not be opened) logging stays off.
  if (writer) AddFilter("log", ParseLevel(levelName), std::move(writer));
}

PrefixLogger::PrefixLogger(std::vector<std::string> prefixes) {
  for (auto& p : prefixes) addPrefix(p);
}

// "a" and then "b" give "[a] [b]".
void PrefixLogger::addPrefix(std::string_view prefix) {
  if (!prefix_.empty()) prefix_ += ' ';
  prefix_ += '[';
  prefix_ += prefix;
  prefix_ += ']';
}

// Stores on the logging thread, so a record can be found as soon as Emit returns.
struct Capture::Sink : Writer {
  mutable std::mutex mu;
  std::vector<Record> records;
  void Write(Record r) override {
    std::lock_guard lock(mu);
    records.push_back(std::move(r));
  }
};

Capture::Capture(Level minimum) : sink_(std::make_shared<Sink>()) {
  // A number per instance keeps captures that live at the same time from replacing each other's
  // filter.
  static std::atomic<int> counter{0};
  name_ = "capture-" + std::to_string(counter++);
  AddFilter(name_, minimum, sink_);
}

Capture::~Capture() { RemoveFilter(name_); }

std::vector<Record> Capture::Records() const {
  std::lock_guard lock(sink_->mu);
  return sink_->records;
}

bool Capture::Contains(std::string_view text) const {
  std::lock_guard lock(sink_->mu);
  return std::any_of(sink_->records.begin(), sink_->records.end(),
                     [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

bool Capture::Contains(Level level, std::string_view text) const {
  std::lock_guard lock(sink_->mu);
  return std::any_of(sink_->records.begin(), sink_->records.end(), [&](const Record& r) {
    return r.level == level && r.message.find(text) != std::string::npos;
  });
}

}  // namespace holvo::log
