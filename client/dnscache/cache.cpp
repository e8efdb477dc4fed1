/*
 * Keeps a map of host names to addresses in memory and mirrors it to one JSON file. Remember and
 * Lookup take the mutex and load the file on first use; the Locked methods rely on that lock being
 * held. After the load memory leads: lookups are answered from the map, and a changed entry writes
 * the whole map out again. A load or save that fails reports nothing, and callers go on with the
 * entries in memory.
 */
#include "client/dnscache/cache.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/auth/account.h"

namespace nv::dnscache {
namespace {

// The file holds a handful of entries; anything much larger is not ours to parse.
constexpr size_t kMaxFileSize = 1 << 20;

// Closes its descriptor at the end of the scope; a negative value means there is none. A copy
// would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Continues after a short write and retries when a signal interrupts. A write of 0 bytes counts as
// failure, since retrying it could loop forever.
bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool IsIP(const std::string& s) {
  in_addr a4;
  in6_addr a6;
  return ::inet_pton(AF_INET, s.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

std::string CachePath(const char* tmpdir, uid_t euid) {
  std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
  auto name = "norvane-resolve-cache-" + std::to_string(euid) + ".json";
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

std::string CacheFileFor(uid_t euid, uid_t account, const char* home, const char* xdgCache,
                         const char* tmpdir) {
  constexpr const char* kName = "resolve-cache.json";
  // Decided before the environment is looked at, so HOME and XDG_CACHE_HOME have no effect for
  // root.
  if (euid == 0) return "/run/norvane-tunnel/resolve-cache-" + std::to_string(account) + ".json";
  std::filesystem::path base;
  // Only an absolute path counts. An empty or relative value falls through to HOME, which must be
  // absolute too.
  if (xdgCache && xdgCache[0] == '/') {
    base = xdgCache;
  } else if (home && home[0] == '/') {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return CachePath(tmpdir, euid);
  }
  return (base / "norvane-tunnel" / kName).lexically_normal().string();
}

const std::string& File() {
  static const std::string file =
      CacheFileFor(::geteuid(), auth::AskingAccount(), std::getenv("HOME"),
                   std::getenv("XDG_CACHE_HOME"), std::getenv("TMPDIR"));
  return file;
}

Cache& Default() {
  static Cache cache(File());
  return cache;
}

void Cache::LoadLocked() {
  // Set before anything can fail: a missing or refused file counts as loaded and empty, and is not
  // tried again.
  loaded_ = true;
  cache_.clear();
  // O_NONBLOCK: a FIFO planted at the path must not hang the resolver.
  Fd fd{::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (fd.fd < 0) return;
  struct stat st {};
  // Examines the open descriptor rather than the path, so the file checked is the file read.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if (st.st_size < 0 || static_cast<size_t>(st.st_size) > kMaxFileSize) return;
  std::string content;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    content.append(buf, static_cast<size_t>(n));
    // Checked again while reading, as the file may have grown since its size was taken.
    if (content.size() > kMaxFileSize) return;
  }
  // With exceptions off, broken JSON gives a discarded value. That is not an object, so the cache
  // stays empty.
  auto doc = nlohmann::json::parse(content, nullptr, false);
  if (!doc.is_object()) return;
  for (const auto& [host, value] : doc.items()) {
    // Entries are judged one by one, so a bad value costs only its own host.
    if (value.is_string() && IsIP(value.get<std::string>())) {
      cache_[host] = value.get<std::string>();
    }
  }
}

void Cache::SaveLocked() {
  std::filesystem::path path(file_);
  std::string dir = path.has_parent_path() ? path.parent_path().string() : ".";
  std::string base = path.filename().string();
  // Later steps work relative to this descriptor, so they stay in the checked folder even if its
  // path comes to mean another one.
  Fd dfd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  // Only a missing folder is created; a link or a refused permission ends the save.
  if (dfd.fd < 0 && errno == ENOENT) {
    // The account's cache folder on a first run: made with its parents, for this user only.
    std::string made;
    // Builds the path one part at a time: "/", "/home", "/home/ann" and so on. Parts that exist
    // are passed over.
    for (const auto& part : std::filesystem::path(dir)) {
      made = (std::filesystem::path(made) / part).string();
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
    dfd.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (dfd.fd < 0) return;
  // A folder another account owns or may write to could swap the file under us; a shared
  // temporary folder (sticky) is safe by the checks on the file itself below.
  struct stat dst {};
  if (::fstat(dfd.fd, &dst) != 0) return;
  // 0022 is write permission for group or others. An own folder with 0755 passes, 0777 is refused,
  // and 01777 passes whoever owns it.
  if ((dst.st_mode & S_ISVTX) == 0 && (dst.st_uid != ::geteuid() || (dst.st_mode & 0022) != 0)) {
    return;
  }
  struct stat st {};
  if (::fstatat(dfd.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    return;  // someone else's entry (or a link): not ours to replace
  }
  nlohmann::json doc(cache_);
  std::string data = doc.dump();

  uint64_t rnd = 0;
  if (::getrandom(&rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    rnd = static_cast<uint64_t>(::getpid()) << 20 ^ reinterpret_cast<uintptr_t>(&rnd);
  }
  std::string tmp = "." + base + ".tmp-" + std::to_string(rnd);
  // O_EXCL makes the open fail if the name is taken, so this save is skipped rather than written
  // into an existing file.
  Fd fd{::openat(dfd.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.fd < 0) return;
  // The umask can take bits from the mode given at creation; fchmod sets exactly 0600.
  bool ok = WriteAll(fd.fd, data) && ::fchmod(fd.fd, 0600) == 0;
  // Some write errors appear only at close, so its result counts. It stands before ok in the
  // condition so that it runs after a failed write too.
  ok = ::close(fd.fd) == 0 && ok;
  // Keeps the destructor from closing a number that may by then belong to another file.
  fd.fd = -1;
  // Renaming within one folder swaps the file in a single step, so a reader finds the old text or
  // the new, never half of one.
  if (!ok || ::renameat(dfd.fd, tmp.c_str(), dfd.fd, base.c_str()) != 0) {
    ::unlinkat(dfd.fd, tmp.c_str(), 0);
  }
}

void Cache::Remember(const std::string& host, const std::string& ip) {
  if (host.empty() || !IsIP(ip)) return;
  std::lock_guard<std::mutex> l(mu_);
  // Loading first matters for the save: without it the rewritten file would lose the entries
  // already stored there.
  if (!loaded_) LoadLocked();
  auto it = cache_.find(host);
  if (it != cache_.end() && it->second == ip) return;
  cache_[host] = ip;
  SaveLocked();
}

std::string Cache::Lookup(const std::string& host) {
  std::lock_guard<std::mutex> l(mu_);
  if (!loaded_) LoadLocked();
  auto it = cache_.find(host);
  return it == cache_.end() ? std::string() : it->second;
}

}  // namespace nv::dnscache
