/*
 * Checks logging from the call to the written line: prefixes and formatting, level filters, the
 * console, file and JSON forms, and the queue between loggers and a writer. Results are read from
 * the records a Capture holds, from the errors that Warn and Error return, or from a file or pipe
 * read back. A file is read only after its writer is dropped, by reset() or RemoveFilter("log"),
 * since queued lines are finished then. How many records a full queue drops depends on timing, so
 * those tests check that written and dropped add up to the number sent.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace holvo::log {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", just like an empty one, so the text alone does not
// show that a file exists.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The path holds only the process id, so two of these alive in one process would share a
// directory, and the second would wipe the first's files. Clearing it at the start removes what a
// killed run with the same id left behind.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("holvo-log-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An object that logs through its own logger, as connections and views do.
class Thing : public Logger {
 public:
  PrefixLogger& GetLogger() override { return log_; }
  // The source of the "[ctl] [abc]" that the expected messages below begin with.
  PrefixLogger log_ = NewPrefixLogger("ctl", "abc");
};

TEST(LoggerTest, PrefixesAreBracketedAndJoinedByBlanks) {
  EXPECT_EQ(NewPrefixLogger().Prefix(), "");
  EXPECT_EQ(NewPrefixLogger("view", "term", "http").Prefix(), "[view] [term] [http]");
  PrefixLogger l = NewPrefixLogger("view");
  l.AddLogPrefix("web");
  EXPECT_EQ(l.Prefix(), "[view] [web]");
  l.ClearLogPrefixes();
  EXPECT_EQ(l.Prefix(), "");
  l.AddLogPrefix("x");
  EXPECT_EQ(l.Prefix(), "[x]");
}

TEST(LoggerTest, MessagesAndReturnedErrors) {
  Capture capture;
  Thing thing;
  EXPECT_EQ(thing.Warn("bad %d", 7).Message(), "[ctl] [abc] bad 7");
  EXPECT_EQ(thing.Error("100%% sure").Message(), "[ctl] [abc] 100% sure");
  // Info and Debug leave a text without arguments alone, but Warn formats it even then: "100%%
  // sure" above became "100% sure", and the lone percent sign below becomes "%!(NOVERB)".
  thing.Info("50%");    // no arguments: logged as written
  thing.Debug("d %d", 1);
  PrefixLogger bare = NewPrefixLogger();
  bare.Info("text");
  // The leading blank is the separator after an empty prefix; the package-level functions below
  // have no prefix and add no blank.
  EXPECT_EQ(bare.Warn("50%").Message(), " 50%!(NOVERB)");
  EXPECT_EQ(log::Warn("top %s", "level").Message(), "top level");
  EXPECT_EQ(log::Error("oops").Message(), "oops");
  log::Info("pkg %d", 2);
  log::Debug("raw %d");

  // Only level and message are compared, in the order of the calls; the time and the source's line
  // number would change from run to run or with each edit of the logger.
  std::vector<std::pair<Level, std::string>> got;
  for (const Record& r : capture.Records()) got.emplace_back(r.level, r.message);
  const std::vector<std::pair<Level, std::string>> want = {
      {Level::Warning, "[ctl] [abc] bad 7"}, {Level::Error, "[ctl] [abc] 100% sure"},
      {Level::Info, "[ctl] [abc] 50%"},      {Level::Debug, "[ctl] [abc] d 1"},
      {Level::Info, " text"},                {Level::Warning, " 50%!(NOVERB)"},
      {Level::Warning, "top level"},         {Level::Error, "oops"},
      {Level::Info, "pkg 2"},                {Level::Debug, "raw %d"},
  };
  EXPECT_EQ(got, want);

  // The source names the logging routine and its line.
  const std::regex source(R"(holvo::log::[A-Za-z:]+:[0-9]+)");
  for (const Record& r : capture.Records()) EXPECT_TRUE(std::regex_match(r.source, source)) << r.source;
  EXPECT_TRUE(capture.Records()[0].source.starts_with("holvo::log::PrefixLogger::Warn:"));
}

// A value from outside (a host name, a protocol, an error) is cut in a log
// line with a marker; the rest of the line stays whole.
TEST(LoggerTest, LongValuesAreCutWithAMarker) {
  Capture capture;
  Thing thing;
  const std::string huge(1 << 20, 'p');
  const std::string kept(kMaxLoggedValue, 'p');
  const std::string marker = "...[" + std::to_string(huge.size() - kMaxLoggedValue) + " bytes cut]";
  // A two-byte character across the cut goes whole.
  const std::string accented = std::string(kMaxLoggedValue - 1, 'a') + "\xc3\xa9" + "tail";

  // The quotes of %q go round the shortened value and its marker together, and the short value
  // after it is untouched.
  EXPECT_EQ(thing.Warn("no handler for protocol %q, tunnel %s", huge, "t").Message(),
            "[ctl] [abc] no handler for protocol \"" + kept + marker + "\", tunnel t");
  EXPECT_EQ(log::Error("failed: %v", util::Error(huge)).Message(), "failed: " + kept + marker);
  // The bound holds for each element of a list, not for the list as a whole: "a" stays, and only
  // its long neighbour is cut.
  EXPECT_EQ(log::Warn("%v", std::vector<std::string>{"a", huge}).Message(), "[a " + kept + marker + "]");
  EXPECT_EQ(log::Warn("%s", accented).Message(), std::string(kMaxLoggedValue - 1, 'a') + "...[6 bytes cut]");
  EXPECT_EQ(log::Warn("%s|%d", kept, 5).Message(), kept + "|5") << "a value at the bound stays whole";

  // Many values together still make a bounded line.
  std::vector<std::string> many(100, kept);
  // Each of the 100 values is exactly at the bound and so is not cut by itself; only the bound on
  // the whole message can shorten this line.
  log::Info("%v", many);
  for (const Record& r : capture.Records()) {
    EXPECT_LE(r.message.size(), kMaxLoggedMessage + 64) << r.message.substr(0, 80);
  }
  // Five calls that return an error and one Info: the returned errors are logged as well.
  EXPECT_EQ(capture.Records().size(), 6u);
}

// A reader that stops (a paused terminal, a pipe nobody drains) never holds
// up a logger: records that do not fit the queue are dropped and counted,
// and the count is written once the writer has caught up.
TEST(LoggerTest, AFullQueueDropsAndCountsInsteadOfWaiting) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto writer = NewConsoleWriter(fds[1]);
  constexpr int kRecords = 1000;
  const std::string filler(1000, 'x');
  // About 1 MB in all, far more than a pipe holds by default on Linux (64 KiB), so the writer gets
  // stuck while records keep coming. The calls run on a thread of their own so that a blocked
  // logger shows up as a timeout.
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRecords; ++i) {
      writer->Write(Record{Level::Info, std::chrono::system_clock::now(), "src", "record " + filler});
    }
  });
  // Nobody reads the pipe yet: a writer that waited for it would hang here.
  EXPECT_EQ(writes.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a logger waited on the writer";

  std::string out;
  // The reader must run before the writer is dropped: the drop waits for the accepted records, and
  // those cannot leave while the pipe is full.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  });
  // No Write may still be under way when the writer goes, even if the wait above timed out.
  writes.wait();
  writer.reset();  // writes what it accepted
  ::close(fds[1]);
  // The read loop ends when the last write end of the pipe is closed, which is why the close comes
  // before the join. After the join, out belongs to this thread alone and needs no lock.
  reader.join();
  ::close(fds[0]);

  int written = 0, dropped = 0;
  std::istringstream lines(out);
  const std::regex notice(R"(\[WARN\] \(holvo::log::QueuedWriter:[0-9]+\) ([0-9]+) log records dropped$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.ends_with("record " + filler)) {
      ++written;
    } else if (std::regex_search(line, m, notice)) {
      // One notice can stand for many records, so its number is added, not the notice itself.
      dropped += std::stoi(m[1]);
    } else {
      ADD_FAILURE() << "unexpected line: " << line.substr(0, 120);
    }
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(written + dropped, kRecords) << "every record is either written or counted";
}

TEST(LoggerTest, NothingIsWrittenWithoutAFilterButErrorsAreStillReturned) {
  // The lowest level would let everything through, so it is the target "none" that turns logging
  // off here.
  LogTo("none", "FINEST");
  for (Level l : {Level::Finest, Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Critical}) {
    EXPECT_FALSE(Enabled(l));
  }
  Thing thing;
  EXPECT_EQ(thing.Error("e %s", "x").Message(), "[ctl] [abc] e x");
}

TEST(LoggerTest, LevelNamesAndLabels) {
  struct Case {
    std::string name;
    Level level;
    std::string label;
  };
  const Case cases[] = {
      {"FINEST", Level::Finest, "FNST"}, {"FINE", Level::Fine, "FINE"},   {"DEBUG", Level::Debug, "DEBG"},
      {"TRACE", Level::Trace, "TRAC"},   {"INFO", Level::Info, "INFO"},   {"WARNING", Level::Warning, "WARN"},
      {"ERROR", Level::Error, "EROR"},   {"CRITICAL", Level::Critical, "CRIT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLevel(c.name), c.level) << c.name;
    EXPECT_EQ(Label(c.level), c.label);
  }
  // Names match only in capitals and in full: "WARN" is a label's text, not a level's name.
  // Whatever is not recognised counts as Debug instead of failing.
  for (std::string other : {"info", "WARN", "", "Debug"}) EXPECT_EQ(ParseLevel(other), Level::Debug) << other;
}

TEST(LoggerTest, MinimumLevelFilters) {
  // The minimum itself passes: at INFO, Debug is left out while Info and Warning stay, hence two
  // records of three.
  Capture capture(ParseLevel("INFO"));
  Thing thing;
  thing.Debug("hidden");
  thing.Info("shown");
  thing.Warn("warned");
  ASSERT_EQ(capture.Records().size(), 2u);
  EXPECT_FALSE(capture.Contains("hidden"));
  EXPECT_TRUE(capture.Contains(Level::Warning, "warned"));

  Capture critical(ParseLevel("CRITICAL"));
  thing.Error("not critical");
  EXPECT_TRUE(critical.Records().empty());
}

TEST(LoggerTest, LineFormats) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 31 January 2024. A tm_isdst of -1 lets
  // mktime work out daylight saving time itself.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  // Lines carry local time, so the expected zone name is taken from the system and the test holds
  // in whatever zone it runs.
  char zone[16];
  std::strftime(zone, sizeof zone, "%Z", &local);
  Record r{Level::Info, std::chrono::system_clock::from_time_t(t), "src:1", "[controller] Shutting down"};
  // The two forms differ only in the order of the stamp: time, zone, date on the console, but
  // date, time, zone in a file, where lines then begin with the date.
  EXPECT_EQ(FormatConsoleLine(r),
            "[14:03:07 " + std::string(zone) + " 2024/01/31] [INFO] (src:1) [controller] Shutting down\n");
  EXPECT_EQ(FormatFileLine(r),
            "[2024/01/31 14:03:07 " + std::string(zone) + "] [INFO] (src:1) [controller] Shutting down\n");
}

// One JSON object per line: the prefix in a member of its own, the rest
// of the message escaped so that any text stays one valid line.
TEST(LoggerTest, JsonLinesCarryThePrefixApartAndEscapeEverything) {
  // The odd quarter of a second shows that JSON times keep milliseconds; it must come back as
  // ".250".
  const auto at = std::chrono::system_clock::from_time_t(1706709787) + std::chrono::milliseconds(250);
  struct Case {
    std::optional<std::string> prefix;
    std::string message;
    std::string wantPrefix, wantMessage;
  };
  // An empty prefix and no prefix are different cases: with "" the leading blank is the separator
  // and is removed, with nullopt it is part of the message and stays. In the last row the byte ff
  // is not valid UTF-8 and is replaced by U+FFFD, whose three bytes are ef bf bd.
  const Case cases[] = {
      {"[ctl:3e8] [client ab]", "[ctl:3e8] [client ab] New client", "[ctl:3e8] [client ab]", "New client"},
      {"", " no prefixes", "", "no prefixes"},  // a PrefixLogger without prefixes logs a leading blank
      {std::nullopt, " package level", "", " package level"},
      // A percent sign in a prefix acted as a directive: the message no
      // longer begins with the prefix and stays whole.
      {"[50%]", "[50%!](NOVERB)] x", "", "[50%!](NOVERB)] x"},
      {"[p]", "[p] \"quoted\"\n\ttab \x01 <b>&", "[p]", "\"quoted\"\n\ttab \x01 <b>&"},
      {"[p]", "[p] bad \xff utf-8", "[p]", "bad \xef\xbf\xbd utf-8"},
  };
  for (const auto& c : cases) {
    Record r{Level::Warning, at, "holvo::log::PrefixLogger::Warn:1", c.message, c.prefix};
    std::string line = FormatJsonLine(r);
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    // The first line feed found must be the closing one, so the one inside a message has to come
    // out escaped.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    const boost::json::object& o = v.as_object();
    // The five are level, prefix, message, source and time. The prefix is there even when the
    // record has none, as an empty string.
    ASSERT_EQ(o.size(), 5u) << line;
    EXPECT_EQ(o.at("level").as_string(), "warning");
    EXPECT_EQ(o.at("prefix").as_string(), c.wantPrefix) << line;
    EXPECT_EQ(o.at("message").as_string(), c.wantMessage) << line;
    EXPECT_EQ(o.at("source").as_string(), "holvo::log::PrefixLogger::Warn:1");
    std::string time(o.at("time").as_string());
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.250[+-]\d{2}:\d{2})")))
        << time;
  }
  EXPECT_EQ(ParseLineFormat("json"), LineFormat::Json);
  EXPECT_EQ(ParseLineFormat("text"), LineFormat::Text);
  EXPECT_EQ(ParseLineFormat("JSON"), std::nullopt);
}

TEST(LoggerTest, JsonLogKeepsCuttingAndCountingDrops) {
  TempDir dir;
  const fs::path log = dir.path() / "run.json";
  LogTo(log.string(), "INFO", LineFormat::Json);
  Thing thing;
  thing.Info("long %s", std::string(5000, 'x'));
  // Drops the writer that LogTo installed under this name, so that the line is in the file before
  // it is read.
  RemoveFilter("log");
  boost::json::value first = boost::json::parse(readAll(log));
  EXPECT_EQ(first.at("prefix").as_string(), "[ctl] [abc]");
  std::string message(first.at("message").as_string());
  EXPECT_TRUE(message.starts_with("long xxx")) << message;
  EXPECT_NE(message.find("bytes cut]"), std::string::npos) << message.size();
  EXPECT_LT(message.size(), 2 * kMaxLoggedValue);

  // More records than the queue holds: every line is JSON, and what was
  // dropped is counted in a notice of the same form.
  auto writer = NewFileWriter(log.string(), LineFormat::Json);
  for (int i = 0; i < 100; ++i) {
    writer->Write(Record{Level::Info, std::chrono::system_clock::now(), "s:1", "line " + std::to_string(i)});
  }
  writer.reset();
  std::istringstream lines(readAll(log));
  std::string line;
  int written = 0, dropped = 0;
  const std::regex notice(R"((\d+) log records dropped)");
  while (std::getline(lines, line)) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    std::string text(v.at("message").as_string());
    std::smatch m;
    // The whole message must match, so a record's own text cannot pass for a notice.
    if (std::regex_match(text, m, notice)) {
      EXPECT_EQ(v.at("level").as_string(), "warning");
      dropped += std::stoi(m[1]);
    } else {
      EXPECT_TRUE(text.starts_with("line ")) << text;
      ++written;
    }
  }
  EXPECT_EQ(written + dropped, 100);
}

TEST(LoggerTest, FileWriterKeepsBackupsAndWritesEveryLine) {
  TempDir dir;
  const fs::path log = dir.path() / "holvo.log";
  // Backups run from the newest, .1, to the oldest, .999. Opening the log moves each file up by
  // one: run 3 goes to .1, run 2 to .2 and run 1 to .3. "older" goes from .998 to .999 and
  // replaces "oldest", as there is no .1000; .998 is then free, because no .997 existed to fill
  // it.
  std::ofstream(log) << "run 3\n";
  std::ofstream(dir.path() / "holvo.log.1") << "run 2\n";
  std::ofstream(dir.path() / "holvo.log.2") << "run 1\n";
  std::ofstream(dir.path() / "holvo.log.999") << "oldest\n";
  std::ofstream(dir.path() / "holvo.log.998") << "older\n";

  // With no umask the file gets exactly the mode that the writer asks for, which the check for
  // 0660 below relies on. The old mask is put back at once, as it belongs to the whole process.
  mode_t old = ::umask(0);
  auto writer = NewFileWriter(log.string());
  ::umask(old);
  ASSERT_TRUE(writer);
  EXPECT_EQ(readAll(dir.path() / "holvo.log.1"), "run 3\n");
  EXPECT_EQ(readAll(dir.path() / "holvo.log.2"), "run 2\n");
  EXPECT_EQ(readAll(dir.path() / "holvo.log.3"), "run 1\n");
  EXPECT_EQ(readAll(dir.path() / "holvo.log.999"), "older\n");
  EXPECT_FALSE(fs::exists(dir.path() / "holvo.log.1000"));
  EXPECT_FALSE(fs::exists(dir.path() / "holvo.log.998"));

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // More records than the queue holds: dropping the writer waits for every
  // record it accepted; the others, if any, are counted in a notice.
  for (int i = 0; i < 100; ++i) {
    writer->Write(Record{Level::Warning, std::chrono::system_clock::now(), "s:1", "line " + std::to_string(i)});
  }
  writer.reset();
  std::istringstream lines(readAll(log));
  std::string line;
  const std::regex form(R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S+\] \[WARN\] \(s:1\) line (\d+))");
  const std::regex notice(
      R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S+\] \[WARN\] \(\S+\) (\d+) log records dropped)");
  int written = 0, dropped = 0, last = -1;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, notice)) {
      dropped += std::stoi(m[1]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_GT(std::stoi(m[1]), last) << "in order";
    last = std::stoi(m[1]);
    ++written;
  }
  EXPECT_EQ(written + dropped, 100);
  EXPECT_GE(written, 32) << "at least a full queue";
}

TEST(LoggerTest, LogToAFileThroughTheRootLogger) {
  TempDir dir;
  const fs::path log = dir.path() / "run.log";
  LogTo(log.string(), "INFO");
  Thing thing;
  thing.Debug("not at info");
  thing.Info("hello %s", "file");
  RemoveFilter("log");  // drops the writer, which finishes its lines
  std::string text = readAll(log);
  // The time before this part and the line number after it vary, so only the fixed pieces around
  // them are searched for.
  EXPECT_NE(text.find("] [INFO] (holvo::log::PrefixLogger::Info:"), std::string::npos) << text;
  EXPECT_NE(text.find(") [ctl] [abc] hello file\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not at info"), std::string::npos);

  // A second start moves the first run's lines to run.log.1.
  LogTo(log.string(), "DEBUG");
  RemoveFilter("log");
  // Nothing was logged in the second run, so the backup must equal the first run's text in full
  // and the new log must be empty.
  EXPECT_EQ(readAll(dir.path() / "run.log.1"), text);
  EXPECT_EQ(readAll(log), "");
}

TEST(LoggerTest, FileWriterFailureIsReportedOnStandardError) {
  TempDir dir;
  // The directory "missing" is never created, so the open fails.
  const std::string path = (dir.path() / "missing" / "holvo.log").string();
  ::testing::internal::CaptureStderr();
  auto writer = NewFileWriter(path);
  LogTo(path, "DEBUG");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(writer);
  const std::string line = "FileLogWriter(\"" + path + "\"): open " + path + ": no such file or directory\n";
  // Twice the same line, because NewFileWriter and LogTo each try to open the path and each report
  // it.
  EXPECT_EQ(err, line + line);
  // No writer was installed, and logging carries on harmlessly.
  EXPECT_FALSE(Enabled(Level::Critical));
  log::Info("after the failure");
}

}  // namespace
}  // namespace holvo::log
