// The crash report: what a guarded task writes when it crashes.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace holvo::util {

// Where users send crash reports.
inline constexpr const char* kIssueTracker = "https://holvo.dev/issues";

// The largest stack text that a report carries; a longer one is cut off.
inline constexpr std::size_t kMaxPanicStack = 4096;

// "panic: <crash>\n\n<stack>\n\nOh noes! ..." ending with the tracker's
// address, no newline after it. The stack is the calling thread's.
std::string MakePanicTrace(std::string_view crashValue);

// The same for an escaped exception: a std::exception shows its what(),
// a thrown text itself.
std::string MakePanicTrace(const std::exception_ptr& crash);

// The crash value of an escaped exception as MakePanicTrace shows it.
std::string CrashValue(const std::exception_ptr& crash);

}  // namespace holvo::util
