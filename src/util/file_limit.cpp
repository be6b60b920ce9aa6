/*
 * Lifts the process's soft descriptor limit to its hard limit, which needs no privilege.
 */
#include "util/file_limit.h"

#include <sys/resource.h>

#include <cerrno>

#include "util/format.h"
#include "util/text.h"

namespace holvo::util {

Result<FileLimit> RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return {{}, Error(Sprintf("getrlimit: %s", ErrnoText(errno)))};
  }
  FileLimit result{limit.rlim_cur, limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return {result, {}};
  // Starts from the limits just read, so the hard one is passed back unchanged.
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return {result, Error(Sprintf("setrlimit to %d: %s", limit.rlim_max, ErrnoText(errno)))};
  }
  result.soft = raised.rlim_cur;
  return {result, {}};
}

}  // namespace holvo::util
