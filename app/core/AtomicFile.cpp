#include "app/core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

mode_t defaultMode() {
  static mode_t mode = [] {
    static std::mutex mu;
    std::lock_guard lock(mu);
    mode_t mask = ::umask(0077);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

bool writeFileAtomically(const QString& path, const QByteArray& data, std::optional<mode_t> mode) {
  QByteArray tmpl = QFile::encodeName(path) + ".tmp.XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // created 0600
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode.value_or(defaultMode())) == 0;
  const char* p = data.constData();
  qsizetype left = data.size();
  while (ok && left > 0) {
    ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= n;
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmpl.constData(), QFile::encodeName(path).constData()) == 0;
  if (!ok) ::unlink(tmpl.constData());
  return ok;
}
