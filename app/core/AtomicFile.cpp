/*
 * Replaces a whole file through a temporary one and turns the errno of a failed attempt into user
 * text. Once the temporary file exists, the first failing step skips the later ones except the
 * close, and the temporary file is removed.
 */
#include "app/core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "app/core/L.h"

namespace {

mode_t defaultMode() {
  static mode_t mode = [] {
    static std::mutex mu;
    std::lock_guard lock(mu);
    // umask can only be read by setting it, so it is put back at once; a mask of 022 gives 0644.
    mode_t mask = ::umask(0077);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

bool writeFileAtomically(const QString& path, const QByteArray& data, std::optional<mode_t> mode,
                         int* error) {
  int failed = 0;
  auto note = [&failed](bool ok) {
    // Keeps the first errno, so a later close failure does not hide the cause.
    if (!ok && !failed) failed = errno ? errno : EIO;
    return ok;
  };
  QByteArray tmpl = QFile::encodeName(path) + ".tmp.XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // created 0600
  if (fd < 0) {
    if (error) *error = errno ? errno : EIO;
    return false;
  }
  bool ok = note(::fchmod(fd, mode.value_or(defaultMode())) == 0);
  const char* p = data.constData();
  qsizetype left = data.size();
  // write may take fewer bytes than asked, so the pointer and count advance by n; an interrupted
  // call is repeated.
  while (ok && left > 0) {
    ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      ok = note(false);
      break;
    }
    p += n;
    left -= n;
  }
  ok = ok && note(::fsync(fd) == 0);
  // The close stands left of && so that it runs even after a failure.
  ok = note(::close(fd) == 0) && ok;
  ok = ok && note(::rename(tmpl.constData(), QFile::encodeName(path).constData()) == 0);
  if (!ok) ::unlink(tmpl.constData());
  if (!ok && error) *error = failed ? failed : EIO;
  return ok;
}

QString writeFailureText(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return L("the disk is full");
    case EACCES:
    case EPERM:
    case EROFS:
      return L("the folder cannot be written to");
    default:
      return QString::fromLocal8Bit(::strerror(error));
  }
}
