#include "client/tun/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nv::tun {

std::optional<std::string> ReadOwnedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size > (1 << 20)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() < (1 << 20)) data.append(buf, n);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return data;
}

Error ReplaceFile(const std::string& path, const std::string& data, unsigned mode) {
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("create " + path, errno);
  Error err;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::FromErrno("write " + path, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (!err && ::fchmod(fd, mode) != 0) err = Error::FromErrno("chmod " + path, errno);
  ::close(fd);
  if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0)
    err = Error::FromErrno("rename " + path, errno);
  if (err) ::unlink(tmpl.c_str());
  return err;
}

void RemoveStateFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace nv::tun
