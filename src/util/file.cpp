/*
 * Reads a whole regular file into memory through POSIX calls, turning each failed step into an
 * error that names the path.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/format.h"
#include "util/text.h"

namespace holvo::util {

Result<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", Errorf("open %s: %s", path, ErrnoText(errno))};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder fails as reading it would; anything else is never read.
    if (S_ISDIR(st.st_mode)) return {"", Errorf("read %s: %s", path, ErrnoText(EISDIR))};
    return {"", Errorf("%s: not a regular file", path)};
  }
  std::string content;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return {"", Errorf("read %s: %s", path, ErrnoText(err))};
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Checked after the append, so content exceeds the limit by at most one buffer before the read
    // stops; a file of exactly maxBytes is accepted.
    if (content.size() > maxBytes) {
      ::close(fd);
      return {"", Errorf("%s: larger than %d bytes", path, maxBytes)};
    }
  }
  ::close(fd);
  return {std::move(content), {}};
}

}  // namespace holvo::util
