/*
 * Keeps JSON records on disk for processes that run side by side. A LockedJSON takes an exclusive
 * lock, loads the document, lets the caller change it in memory and saves by renaming a finished
 * temporary file over the old one, so a reader without the lock finds either the old text or the
 * new. ReadStateJSON is that reader. One LockedJSON must live from load to save, or another
 * process's change in between would be lost.
 */
#include "platform/macemu/jsonstate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace nv::macemu {

std::string ReadFileText(const std::string& path, bool* ok) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ok) *ok = fd >= 0;
  if (fd < 0) return "";
  // Reading stops at the end of the file or once 4 MiB are held, so a huge file cannot fill the
  // memory.
  std::string data;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() < (4 << 20)) data.append(buf, n);
  ::close(fd);
  return data;
}

Error WriteInPlace(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::FromErrno("write " + path, e);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

LockedJSON::LockedJSON(const std::string& state_dir, const std::string& name, mode_t dir_mode)
    : path_(state_dir + "/" + name + ".json") {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  ::chmod(state_dir.c_str(), dir_mode);
  // The lock is on a file of its own: Save replaces the JSON file, and a lock on the replaced one
  // would no longer keep out a process that opens the new one.
  std::string lp = state_dir + "/" + name + ".lock";
  lock_ = ::open(lp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) {
    err_ = Error::FromErrno("lock " + lp, errno);
    return;
  }
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto j = nlohmann::ordered_json::parse(ReadFileText(path_), nullptr, false);
  if (j.is_object()) doc_ = std::move(j);
}

LockedJSON::~LockedJSON() {
  if (lock_ >= 0) ::close(lock_);
}

Error LockedJSON::Save(mode_t mode) {
  if (err_) return err_;
  // In the target's own folder, since rename cannot cross file systems.
  std::string tmp = path_ + ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open " + tmp, errno);
  ::fchmod(fd, mode);  // exactly, whatever the umask
  std::string data =
      doc_.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Error::FromErrno("write " + path_, errno ? errno : EIO);
  }
  return {};
}

Result<nlohmann::ordered_json> ReadStateJSON(const std::string& state_dir,
                                             const std::string& name) {
  const std::string path = state_dir + "/" + name + ".json";
  // O_NONBLOCK keeps the open from hanging on a pipe at this path.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  struct stat st {};
  // Checks the opened descriptor, so the file examined is the one read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    ::close(fd);
    return Error::New(path + " is not a record of root's");
  }
  std::string data;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() < (4 << 20)) data.append(buf, n);
  ::close(fd);
  auto j = nlohmann::ordered_json::parse(data, nullptr, false);
  if (!j.is_object()) j = nlohmann::ordered_json::object();
  return j;
}

}  // namespace nv::macemu
