#include "client/auth/safefile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "client/auth/account.h"
#include "client/auth/fd.h"
#include "client/auth/handover.h"
#include "common/encoding.h"

namespace nv::auth {
namespace {

// Splits path into its folder ("." when none) and last component.
std::pair<std::string, std::string> SplitDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

int FchownRetry(int fd, uid_t uid, gid_t gid) {
  int rc;
  do {
    rc = ::fchown(fd, uid, gid);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::string TempName(const std::string& base) {
  uint8_t rnd[8] = {};
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    // Uniqueness still comes from O_EXCL; the name only has to be hard to guess in advance.
    uint64_t v = static_cast<uint64_t>(::getpid()) ^ reinterpret_cast<uintptr_t>(&base);
    for (auto& b : rnd) b = static_cast<uint8_t>(v >>= 8);
  }
  return "." + base + ".tmp-" + HexEncode(std::span<const uint8_t>(rnd, sizeof rnd));
}

}  // namespace

Error WriteFileNoFollow(const std::string& path, std::span<const uint8_t> data, WriteOptions opts) {
  auto [dir, base] = SplitDir(path);
  if (base.empty() || base == "." || base == "..") {
    return Error::FromErrno("open " + path, EISDIR);
  }
  // A file handed back to an account is written with that account's rights, when root runs on
  // its behalf: then it is made as the account's own, and nowhere that account could not write.
  std::optional<AsFilesAccount> as;
  if (opts.give_to_dir_owner) {
    as.emplace();
    if (as->error()) return Errorf("open {}: {}", path, as->error());
  }
  auto walked = OpenFolderNoFollow(dir);
  if (!walked.ok()) {
    if (walked.error().Errno() != 0) return Error::FromErrno("open " + path, walked.error().Errno());
    return walked.error();
  }
  Fd dfd{*walked};

  struct stat old {};
  if (::fstatat(dfd.fd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(old.st_mode)) {
    return Error::FromErrno("open " + path, EISDIR);
  }

  bool chown_it = false;
  struct stat dst {};
  if (opts.give_to_dir_owner && ::geteuid() == 0 && !ActingAsFilesAccount()) {
    if (::fstat(dfd.fd, &dst) != 0) return Error::FromErrno("stat " + dir, errno);
    chown_it = dst.st_uid != 0;
  }

  std::string tmp = TempName(base);
  Fd fd{::openat(dfd.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.fd < 0) return Error::FromErrno("open " + path, errno);

  auto fail = [&](std::string_view op, int err) {
    ::unlinkat(dfd.fd, tmp.c_str(), 0);
    return Error::FromErrno(std::string(op) + " " + path, err);
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The mode is set on the descriptor so that neither the umask nor an older file's mode
  // decides who can read the secret.
  if (::fchmod(fd.fd, opts.mode) != 0) return fail("chmod", errno);
  if (chown_it && FchownRetry(fd.fd, dst.st_uid, dst.st_gid) != 0) return fail("chown", errno);
  if (::fsync(fd.fd) != 0) return fail("sync", errno);
  int rc = ::close(fd.fd);
  fd.fd = -1;
  if (rc != 0) return fail("close", errno);
  if (::renameat(dfd.fd, tmp.c_str(), dfd.fd, base.c_str()) != 0) return fail("rename", errno);
  return Error();
}

Error ChownToDirOwner(const std::string& path) {
  // For an account that root runs on behalf of, its files were made with its rights already.
  if (::geteuid() != 0 || ActingAsFilesAccount() || FilesAccount()) return Error();
  auto [dir, base] = SplitDir(path);
  auto walked = OpenFolderNoFollow(dir);
  if (!walked.ok()) return walked.error();
  Fd dfd{*walked};
  struct stat dst {};
  if (::fstat(dfd.fd, &dst) != 0) return Error::FromErrno("stat " + dir, errno);
  if (dst.st_uid == 0) return Error();
  // O_NONBLOCK keeps a planted FIFO from hanging us; O_NOFOLLOW refuses a link.
  Fd fd{::openat(dfd.fd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (fd.fd < 0) return Error::FromErrno("chown " + path, errno);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return Error::FromErrno("chown " + path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("chown {}: not a regular file", path);
  // A second name for the file may be a hard link to someone else's file planted here.
  if (st.st_nlink != 1) return Errorf("chown {}: file has other links", path);
  if (FchownRetry(fd.fd, dst.st_uid, dst.st_gid) != 0) {
    return Error::FromErrno("chown " + path, errno);
  }
  return Error();
}

}  // namespace nv::auth
