/*
 * Reads, replaces and removes small state files, and refuses what is not a regular file of the
 * effective user. The overloads that take a plain path do the system calls; those that take a
 * StateRecord first judge the folder of the record, then call the plain ones and fall back to the
 * earlier name. Reads and removals skip a folder that fails the check, while a write stops with an
 * error. Nothing is cached between calls except the set of names already logged as foreign.
 */
#include "client/tun/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "common/log.h"

namespace nv::tun {

namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "rec" gives ".", "/rec" gives "/", and "/run/x/rec" gives "/run/x".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Empty when the folder is one only we can change; else why not.
std::string UntrustedDir(const std::string& dir) {
  struct stat st;
  // lstat looks at the name itself; stat would follow a link and the check on the next line could
  // never fire.
  if (::lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != ::geteuid()) return "belongs to another account";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by other accounts";
  return {};
}

// Something at an earlier name that is not ours: said once per name, never acted on.
void NoteForeign(const std::string& path) {
  static std::mutex mu;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> l(mu);
  if (!said.insert(path).second) return;
  log::Printf("tun: {}: not a regular file of this account (ignored)", path);
}

// lstat result for an earlier name: 1 ours, 0 absent, -1 something else.
int LegacyState(const std::string& path) {
  struct stat st;
  // A failed lstat for whatever reason counts as absent, so it is neither removed nor logged.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() ? 1 : -1;
}

}  // namespace

std::optional<std::string> ReadOwnedFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; such a file is then
  // turned away by the fstat check.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // Checked on the open descriptor, so the answers are about the very file that is read, even if
  // the name is changed meanwhile. A file of exactly 1048576 bytes still passes.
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
  // The temporary name sits beside the target because rename cannot cross file systems. mkostemp
  // writes the chosen letters into tmpl itself, so rename and unlink below use the real name.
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
  // mkostemp creates the file as 0600 and fchmod is not cut down by the umask. Done before the
  // rename, so the final name never shows the new data under the wrong mode.
  if (!err && ::fchmod(fd, mode) != 0) err = Error::FromErrno("chmod " + path, errno);
  ::close(fd);
  if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0)
    err = Error::FromErrno("rename " + path, errno);
  if (err) ::unlink(tmpl.c_str());
  return err;
}

void RemoveStateFile(const std::string& path) { ::unlink(path.c_str()); }

Error EnsureRecordsDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::FromErrno("create " + dir, errno);
  // EEXIST above says only that something holds the name, so a folder that was already there is
  // judged like a new one.
  if (std::string why = UntrustedDir(dir); !why.empty())
    return Errorf("records folder {} {}", dir, why);
  return {};
}

std::optional<std::string> ReadOwnedFile(const StateRecord& r) {
  if (UntrustedDir(DirOf(r.path)).empty()) {
    if (auto data = ReadOwnedFile(r.path)) return data;
  }
  if (r.legacy.empty()) return std::nullopt;
  auto data = ReadOwnedFile(r.legacy);
  // A failed read does not tell absent from foreign; this second look does, and only the foreign
  // case is logged.
  if (!data && LegacyState(r.legacy) < 0) NoteForeign(r.legacy);
  return data;
}

Error ReplaceFile(const StateRecord& r, const std::string& data, unsigned mode) {
  if (Error e = EnsureRecordsDir(DirOf(r.path))) return e;
  return ReplaceFile(r.path, data, mode);
}

void RemoveStateFile(const StateRecord& r) {
  if (UntrustedDir(DirOf(r.path)).empty()) RemoveStateFile(r.path);
  if (r.legacy.empty()) return;
  // In a sticky folder nobody else can swap a file of ours for one of theirs in between.
  int st = LegacyState(r.legacy);
  if (st > 0) {
    RemoveStateFile(r.legacy);
  } else if (st < 0) {
    NoteForeign(r.legacy);
  }
}

bool RecordOwnedByUs(const StateRecord& r) {
  struct stat st;
  if (UntrustedDir(DirOf(r.path)).empty() && ::lstat(r.path.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
    return true;
  return !r.legacy.empty() && LegacyState(r.legacy) > 0;
}

}  // namespace nv::tun
