// Frames are named through libbacktrace (shipped with GCC), which reads the
// program's own debug information: function, file and line.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include "util/panic.h"

#include <boost/stacktrace.hpp>

#include "util/format.h"

namespace holvo::util {

// The stack is captured during this call, so for a caught exception it shows the frames that lead
// here, not those of the throw.
std::string MakePanicTrace(std::string_view crashValue) {
  std::string stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  // Cuts by bytes, so the last line may be incomplete; the innermost frames come first and are
  // kept.
  if (stack.size() > kMaxPanicStack) stack.resize(kMaxPanicStack);
  return Sprintf(
             "panic: %v\n\n%s\n\nOh noes! holvo crashed!\n\nPlease submit the stack trace and any relevant "
             "information to:\n",
             crashValue, stack) +
         kIssueTracker;
}

// Rethrowing gives access to the exception's type; a type without a handler of its own gets a
// fixed text.
std::string CrashValue(const std::exception_ptr& crash) {
  if (!crash) return "<nil>";
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A std::string must not be built from a null pointer.
    return s ? s : "<nil>";
  } catch (...) {
    return "unknown exception";
  }
}

std::string MakePanicTrace(const std::exception_ptr& crash) { return MakePanicTrace(CrashValue(crash)); }

}  // namespace holvo::util
