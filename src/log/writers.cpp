#include "log/writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "log/logger.h"
#include "util/format.h"
#include "util/json.h"
#include "util/text.h"

namespace holvo::log {
namespace {

constexpr std::size_t kWriterQueueLength = 32;
constexpr int kMaxBackups = 999;

// Time and date texts, made at most once per second per writer.
class Clock {
 public:
  const std::string& time() const { return time_; }
  const std::string& date() const { return date_; }

  void refresh(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    if (secs != cachedSecond_ || time_.empty()) {
      std::tm tm{};
      localtime_r(&secs, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%H:%M:%S %Z", &tm);
      time_ = buf;
      std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
      date_ = buf;
      cachedSecond_ = secs;
    }
  }

  // RFC 3339 in local time with milliseconds: 2006-01-02T15:04:05.000-07:00.
  std::string iso(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    if (secs != isoSecond_ || isoSeconds_.empty()) {
      std::tm tm{};
      localtime_r(&secs, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      isoSeconds_ = buf;
      std::strftime(buf, sizeof buf, "%z", &tm);  // +0100
      isoOffset_ = buf;
      if (isoOffset_.size() == 5) isoOffset_.insert(3, ":");
      isoSecond_ = secs;
    }
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    if (millis < 0) millis += 1000;
    return isoSeconds_ + util::Sprintf(".%03d", millis) + isoOffset_;
  }

 private:
  std::time_t cachedSecond_ = 0;
  std::string time_, date_;
  std::time_t isoSecond_ = 0;
  std::string isoSeconds_, isoOffset_;
};

// Where a queued writer's lines go: each record's line is appended to a
// run of lines, and the run is written at once. write returns false to
// stop taking records.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void appendLine(std::string& lines, const Record& r, Clock& clock) = 0;
  virtual bool write(const std::string& lines) = 0;
};

// A writer with a queue of 32 records and a thread of its own that writes
// them in order. A logger never waits for it: with the queue full (the
// reader of standard output stopped, a disk stalls) the record is dropped
// and counted, and once the writer has caught up it says how many went.
// Dropping the writer lets the thread finish the queue and waits for it,
// so no line that was accepted is lost.
class QueuedWriter final : public Writer {
 public:
  explicit QueuedWriter(std::unique_ptr<LineSink> sink) : sink_(std::move(sink)) {
    thread_ = std::thread([this] { loop(); });
  }

  ~QueuedWriter() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    itemReady_.notify_all();
    thread_.join();
  }

  void Write(Record record) override {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (queue_.size() >= kWriterQueueLength) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(record));
    itemReady_.notify_one();
  }

 private:
  // Takes everything queued at once: under a burst of records one wake-up
  // and one write serve them all, in their order.
  void loop() {
    Clock clock;
    std::deque<Record> taken;
    std::string lines;
    for (;;) {
      std::uint64_t dropped = 0;
      {
        std::unique_lock lock(mu_);
        itemReady_.wait(lock, [this] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;  // closing, and everything written
        taken.swap(queue_);
        dropped = std::exchange(dropped_, 0);  // caught up
      }
      lines.clear();
      for (const Record& r : taken) sink_->appendLine(lines, r, clock);
      taken.clear();
      if (dropped > 0) sink_->appendLine(lines, droppedNotice(dropped), clock);
      if (!sink_->write(lines)) {
        // Later records are dropped at once, so loggers never wait on a
        // writer that has given up.
        std::lock_guard lock(mu_);
        stopped_ = true;
        queue_.clear();
        return;
      }
    }
  }

  static Record droppedNotice(std::uint64_t dropped) {
    return Record{Level::Warning, std::chrono::system_clock::now(),
                  std::string(HOLVO_LOG_SOURCE("holvo::log::QueuedWriter")),
                  util::Sprintf("%d log records dropped", dropped)};
  }

  std::unique_ptr<LineSink> sink_;
  std::mutex mu_;
  std::condition_variable itemReady_;
  std::deque<Record> queue_;
  std::uint64_t dropped_ = 0;  // since the queue last ran empty
  bool stopped_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// "[<first> <second>] [<label>] (<source>) <message>\n", appended.
void appendTextLine(std::string& out, const std::string& first, const std::string& second, const Record& r) {
  out += '[';
  out += first;
  out += ' ';
  out += second;
  out += "] [";
  out += Label(r.level);
  out += "] (";
  out += r.source;
  out += ") ";
  out += r.message;
  out += '\n';
}

void appendConsoleLine(std::string& out, const Record& r, Clock& clock) {
  clock.refresh(r.time);
  appendTextLine(out, clock.time(), clock.date(), r);
}

void appendFileLine(std::string& out, const Record& r, Clock& clock) {
  clock.refresh(r.time);
  appendTextLine(out, clock.date(), clock.time(), r);
}

std::string_view jsonLevel(Level level) {
  static constexpr std::string_view kNames[] = {"finest", "fine",    "debug", "trace",
                                                "info",   "warning", "error", "critical"};
  return kNames[static_cast<int>(level)];
}

std::string jsonLine(const Record& r, Clock& clock) {
  std::string_view message = r.message;
  std::string_view prefix;
  // The message begins with the prefix and a blank (a blank alone when
  // the prefix is empty), unless a percent sign in the prefix was taken
  // for a directive: then the message stays whole.
  if (r.prefix && message.size() > r.prefix->size() && message.starts_with(*r.prefix) &&
      message[r.prefix->size()] == ' ') {
    prefix = *r.prefix;
    message.remove_prefix(r.prefix->size() + 1);
  }
  util::JsonWriter json;
  json.BeginObject();
  json.Key("time").String(clock.iso(r.time));
  json.Key("level").String(jsonLevel(r.level));
  json.Key("prefix").String(prefix);
  json.Key("message").String(message);
  json.Key("source").String(r.source);
  json.EndObject();
  std::string line = json.Take();
  line += '\n';
  return line;
}

void appendLine(std::string& out, LineFormat format, bool file, const Record& r, Clock& clock) {
  if (format == LineFormat::Json) {
    out += jsonLine(r, clock);
  } else if (file) {
    appendFileLine(out, r, clock);
  } else {
    appendConsoleLine(out, r, clock);
  }
}

bool writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class ConsoleSink : public LineSink {
 public:
  ConsoleSink(int fd, LineFormat format) : fd_(fd), format_(format) {}
  void appendLine(std::string& lines, const Record& r, Clock& clock) override {
    log::appendLine(lines, format_, false, r, clock);
  }
  bool write(const std::string& lines) override {
    writeAll(fd_, lines);  // failures are ignored
    return true;
  }

 private:
  int fd_;
  LineFormat format_;
};

void fileWriterFailure(const std::string& path, const std::string& reason) {
  std::string line = util::Sprintf("FileLogWriter(%q): %s\n", path, reason);
  writeAll(STDERR_FILENO, line);
}

class FileSink : public LineSink {
 public:
  FileSink(std::string path, int fd, LineFormat format) : path_(std::move(path)), fd_(fd), format_(format) {}
  ~FileSink() override { ::close(fd_); }

  void appendLine(std::string& lines, const Record& r, Clock& clock) override {
    log::appendLine(lines, format_, true, r, clock);
  }
  bool write(const std::string& lines) override {
    if (writeAll(fd_, lines)) return true;
    fileWriterFailure(path_, util::Sprintf("write %s: %s", path_, util::ErrnoText(errno)));
    return false;
  }

 private:
  std::string path_;
  int fd_;
  LineFormat format_;
};

// Renames `from` to `to`; on failure reports it for the log file at `path`.
bool moveAside(const std::string& path, const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  fileWriterFailure(path, util::Sprintf("rename %s %s: %s", from, to, util::ErrnoText(errno)));
  return false;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::shared_ptr<Writer> NewConsoleWriter(int fd, LineFormat format) {
  return std::make_shared<QueuedWriter>(std::make_unique<ConsoleSink>(fd, format));
}

std::shared_ptr<Writer> NewFileWriter(const std::string& path, LineFormat format) {
  if (exists(path)) {
    for (int n = kMaxBackups - 1; n >= 1; --n) {
      std::string from = path + "." + std::to_string(n);
      if (exists(from) && !moveAside(path, from, path + "." + std::to_string(n + 1))) return nullptr;
    }
    if (!moveAside(path, path, path + ".1")) return nullptr;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    fileWriterFailure(path, util::Sprintf("open %s: %s", path, util::ErrnoText(errno)));
    return nullptr;
  }
  return std::make_shared<QueuedWriter>(std::make_unique<FileSink>(path, fd, format));
}

std::string FormatConsoleLine(const Record& r) {
  Clock c;
  std::string line;
  appendConsoleLine(line, r, c);
  return line;
}

std::string FormatFileLine(const Record& r) {
  Clock c;
  std::string line;
  appendFileLine(line, r, c);
  return line;
}

std::string FormatJsonLine(const Record& r) {
  Clock c;
  return jsonLine(r, c);
}

std::optional<LineFormat> ParseLineFormat(std::string_view name) {
  if (name == "text") return LineFormat::Text;
  if (name == "json") return LineFormat::Json;
  return std::nullopt;
}

}  // namespace holvo::log
