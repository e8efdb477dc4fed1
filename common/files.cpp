/*
 * Overwrites a file through a write loop and names the failing step; a failure midway leaves it
 * truncated or partly written.
 */
#include "common/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nv {

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which may change errno.
      Error e = Error::FromErrno("write " + path, errno);
      ::close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report write errors only here.
  if (::close(fd) != 0) return Error::FromErrno("close " + path, errno);
  return Error();
}

}  // namespace nv
