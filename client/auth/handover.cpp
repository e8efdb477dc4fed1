#include "client/auth/handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "client/auth/account.h"
#include "client/auth/fd.h"
#include "common/gofmt.h"

namespace nv::auth {
namespace {

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

Error Refuse(const std::string& path, std::string_view why) {
  return Errorf("{}: {}; root reads this file only as a regular file of its folder's owner, "
                "reached without another account's links",
                path, why);
}

// Walks to the folder made of the first count components of path, one component at a time
// from a descriptor, so that what was checked is what is opened: a component swapped for a
// link afterwards makes the next step fail, not follow it.
Result<int> WalkFolders(const std::string& path, const std::vector<std::string>& parts,
                        size_t count) {
  Fd dir;
  dir.fd = ::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) return Error::FromErrno("open " + path, errno);
  for (size_t i = 0; i < count; ++i) {
    const std::string& c = parts[i];
    struct stat ls {};
    if (::fstatat(dir.fd, c.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0) {
      return Error::FromErrno("open " + path, errno);
    }
    int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    if (!S_ISLNK(ls.st_mode) && !S_ISDIR(ls.st_mode)) {
      return Error::FromErrno("open " + path, ENOTDIR);
    }
    if (S_ISLNK(ls.st_mode)) {
      // Links root made (/var/run → /run, a home folder moved elsewhere) are followed.
      if (ls.st_uid != 0) return Refuse(path, fmt::format("{} is another account's link", c));
    } else {
      flags |= O_NOFOLLOW;
    }
    Fd next;
    next.fd = ::openat(dir.fd, c.c_str(), flags);
    if (next.fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return Refuse(path, fmt::format("{} changed", c));
      return Error::FromErrno("open " + path, errno);
    }
    std::swap(dir.fd, next.fd);
  }
  return dir.release();
}

}  // namespace

Result<int> OpenFolderNoFollow(const std::string& dir) {
  std::vector<std::string> parts = Components(dir);
  return WalkFolders(dir.empty() ? std::string(".") : dir, parts, parts.size());
}

Result<int> OpenHandOverFile(const std::string& path) {
  return OpenHandOverFile(path, ::geteuid() == 0);
}

Result<int> OpenHandOverFile(const std::string& path, bool strict) {
  constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // With the rights of the account that handed the file over, when root runs on its behalf.
  AsFilesAccount as;
  if (as.error()) return Errorf("open {}: {}", path, as.error());
  if (!strict) {
    int fd = ::open(path.c_str(), kFileFlags);
    if (fd < 0) return Error::FromErrno("open " + path, errno);
    return fd;
  }
  std::vector<std::string> parts = Components(path);
  if (parts.empty()) return Refuse(path, "not a file name");
  auto walked = WalkFolders(path, parts, parts.size() - 1);
  if (!walked.ok()) return walked.error();
  Fd dir;
  dir.fd = *walked;
  Fd file;
  file.fd = ::openat(dir.fd, parts.back().c_str(), kFileFlags | O_NOFOLLOW);
  if (file.fd < 0) {
    if (errno == ELOOP) return Refuse(path, "it is a symbolic link");
    return Error::FromErrno("open " + path, errno);
  }
  struct stat fs {}, ds {};
  if (::fstat(file.fd, &fs) != 0) return Error::FromErrno("stat " + path, errno);
  if (::fstat(dir.fd, &ds) != 0) return Error::FromErrno("stat " + path, errno);
  // A folder holds nothing to read: each reader says so in its own words, as it always did.
  if (!S_ISREG(fs.st_mode) && !S_ISDIR(fs.st_mode)) return Errorf("{}: not a regular file", path);
  if (fs.st_uid != 0 && fs.st_uid != ds.st_uid) {
    return Refuse(path, fmt::format("owned by uid {}, its folder by uid {}", fs.st_uid, ds.st_uid));
  }
  // A second name of a root file, made in another account's folder, is a hard link to
  // something that is not that account's to hand over.
  if (fs.st_uid == 0 && ds.st_uid != 0 && fs.st_nlink > 1) {
    return Refuse(path, "a root file with another name elsewhere (a hard link)");
  }
  return file.release();
}

Result<std::string> ReadHandOverFile(const std::string& path, size_t max) {
  auto opened = OpenHandOverFile(path);
  if (!opened.ok()) return opened.error();
  Fd fd;
  fd.fd = *opened;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) return Errorf("read {}: file too large", path);
  }
}

}  // namespace nv::auth
