#include "log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace holvo::log {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  thing.Info("50%");    // no arguments: logged as written
  thing.Debug("d %d", 1);
  PrefixLogger bare = NewPrefixLogger();
  bare.Info("text");
  EXPECT_EQ(bare.Warn("50%").Message(), " 50%!(NOVERB)");
  EXPECT_EQ(log::Warn("top %s", "level").Message(), "top level");
  EXPECT_EQ(log::Error("oops").Message(), "oops");
  log::Info("pkg %d", 2);
  log::Debug("raw %d");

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

TEST(LoggerTest, NothingIsWrittenWithoutAFilterButErrorsAreStillReturned) {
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
  for (std::string other : {"info", "WARN", "", "Debug"}) EXPECT_EQ(ParseLevel(other), Level::Debug) << other;
}

TEST(LoggerTest, MinimumLevelFilters) {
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
  char zone[16];
  std::strftime(zone, sizeof zone, "%Z", &local);
  Record r{Level::Info, std::chrono::system_clock::from_time_t(t), "src:1", "[controller] Shutting down"};
  EXPECT_EQ(FormatConsoleLine(r),
            "[14:03:07 " + std::string(zone) + " 2024/01/31] [INFO] (src:1) [controller] Shutting down\n");
  EXPECT_EQ(FormatFileLine(r),
            "[2024/01/31 14:03:07 " + std::string(zone) + "] [INFO] (src:1) [controller] Shutting down\n");
}

TEST(LoggerTest, FileWriterKeepsBackupsAndWritesEveryLine) {
  TempDir dir;
  const fs::path log = dir.path() / "holvo.log";
  std::ofstream(log) << "run 3\n";
  std::ofstream(dir.path() / "holvo.log.1") << "run 2\n";
  std::ofstream(dir.path() / "holvo.log.2") << "run 1\n";
  std::ofstream(dir.path() / "holvo.log.999") << "oldest\n";
  std::ofstream(dir.path() / "holvo.log.998") << "older\n";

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

  // More records than the queue holds; dropping the writer waits for all.
  for (int i = 0; i < 100; ++i) {
    writer->Write(Record{Level::Warning, std::chrono::system_clock::now(), "s:1", "line " + std::to_string(i)});
  }
  writer.reset();
  std::istringstream lines(readAll(log));
  std::string line;
  const std::regex form(R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S+\] \[WARN\] \(s:1\) line (\d+))");
  int n = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_EQ(m[1], std::to_string(n++));
  }
  EXPECT_EQ(n, 100);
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
  EXPECT_NE(text.find("] [INFO] (holvo::log::PrefixLogger::Info:"), std::string::npos) << text;
  EXPECT_NE(text.find(") [ctl] [abc] hello file\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not at info"), std::string::npos);

  // A second start moves the first run's lines to run.log.1.
  LogTo(log.string(), "DEBUG");
  RemoveFilter("log");
  EXPECT_EQ(readAll(dir.path() / "run.log.1"), text);
  EXPECT_EQ(readAll(log), "");
}

TEST(LoggerTest, FileWriterFailureIsReportedOnStandardError) {
  TempDir dir;
  const std::string path = (dir.path() / "missing" / "holvo.log").string();
  ::testing::internal::CaptureStderr();
  auto writer = NewFileWriter(path);
  LogTo(path, "DEBUG");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(writer);
  const std::string line = "FileLogWriter(\"" + path + "\"): open " + path + ": no such file or directory\n";
  EXPECT_EQ(err, line + line);
  // No writer was installed, and logging carries on harmlessly.
  EXPECT_FALSE(Enabled(Level::Critical));
  log::Info("after the failure");
}

}  // namespace
}  // namespace holvo::log
