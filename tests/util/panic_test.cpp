/*
 * Checks the text built for a crash: a "panic: " line, a stack of at most kMaxPanicStack bytes,
 * then a fixed trailer. Each report goes through checkReport, which peels off head and trailer and
 * treats what remains as the stack.
 */
#include "util/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "util/error.h"

namespace holvo::util {
namespace {

const std::string kTrailer =
    "\n\nOh noes! holvo crashed!\n\nPlease submit the stack trace and any relevant information to:\n"
    "https://holvo.dev/issues";

// Splits a report into its crash line and its stack text.
void checkReport(const std::string& report, const std::string& crash) {
  const std::string head = "panic: " + crash + "\n\n";
  ASSERT_EQ(report.substr(0, head.size()), head);
  // Keeps the size subtractions below from wrapping around; a failed ASSERT leaves only this
  // helper, not the calling test.
  ASSERT_GE(report.size(), head.size() + kTrailer.size());
  EXPECT_EQ(report.substr(report.size() - kTrailer.size()), kTrailer);
  std::string stack = report.substr(head.size(), report.size() - head.size() - kTrailer.size());
  EXPECT_FALSE(stack.empty());
  EXPECT_LE(stack.size(), kMaxPanicStack);
}

TEST(PanicTest, ReportOfACrashValue) {
  checkReport(MakePanicTrace(Error("boom").Message()), "boom");
  checkReport(MakePanicTrace("100% broken"), "100% broken");
}

TEST(PanicTest, ReportOfAnEscapedException) {
  std::exception_ptr crash;
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    crash = std::current_exception();
  }
  checkReport(MakePanicTrace(crash), "boom");
  EXPECT_EQ(CrashValue(std::make_exception_ptr(std::string("text"))), "text");
  // An int is neither a std::exception nor a string, so the fallback text is expected.
  EXPECT_EQ(CrashValue(std::make_exception_ptr(42)), "unknown exception");
}

// A deep stack is cut at the limit.
std::string deep(int n) { return n == 0 ? MakePanicTrace("deep") : deep(n - 1) + ""; }

TEST(PanicTest, LongStacksAreCut) {
  // Appending "" after each recursive call leaves work pending, which helps keep 300 frames on the
  // stack.
  std::string report = deep(300);
  checkReport(report, "deep");
  EXPECT_EQ(report.size(), std::string("panic: deep\n\n").size() + kMaxPanicStack + kTrailer.size());
}

}  // namespace
}  // namespace holvo::util
