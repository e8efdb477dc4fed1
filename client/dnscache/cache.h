// The last-known-good resolver cache: host name -> address, kept in a small JSON file of the
// account's own (see CacheFileFor) so that it survives restarts. Route set-up and host resolution record
// verified answers here and fall back to them when every live lookup fails.
//
// The file is read only when it is a regular file owned by the effective user, never through a
// link, and written as a fresh 0600 file renamed into place, in a folder of the user's own
// (made 0700 when missing); an entry at the path that is not ours is left alone.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

namespace nv::dnscache {

// The cache file of this process (CacheFileFor with its own ids, the account it runs for and
// its environment). Fixed at the first call, which comes after the account is known.
const std::string& File();
// Where the cache of an account lives: root's in its records folder /run/norvane-tunnel (no
// other account can take the name first; emptied at boot), one per account that root runs for
// ("resolve-cache-<account>.json": an answer one account's start recorded never steers
// another's); another account's in its own cache folder ($XDG_CACHE_HOME, else $HOME/.cache,
// then "norvane-tunnel"), and only without either at CachePath in the temporary folder. The
// file is kept at a clean stop: it is the last answer that worked, for the next start on a
// network whose DNS fails.
std::string CacheFileFor(uid_t euid, uid_t account, const char* home, const char* xdgCache,
                         const char* tmpdir);
// $TMPDIR (or /tmp when unset or empty) joined with "norvane-resolve-cache-<euid>.json".
std::string CachePath(const char* tmpdir, uid_t euid);

class Cache {
 public:
  explicit Cache(std::string file) : file_(std::move(file)) {}
  // Records host -> ip. Ignored when host is empty or ip is not an IP address; the file is
  // rewritten only when the entry changes. Write failures are silent.
  void Remember(const std::string& host, const std::string& ip);
  // The cached address or "".
  std::string Lookup(const std::string& host);

 private:
  void LoadLocked();
  void SaveLocked();

  const std::string file_;
  std::mutex mu_;
  std::map<std::string, std::string> cache_;
  bool loaded_ = false;
};

// The process-wide cache on File().
Cache& Default();
inline void Remember(const std::string& host, const std::string& ip) {
  Default().Remember(host, ip);
}
inline std::string Lookup(const std::string& host) { return Default().Lookup(host); }

// True when s is an IPv4 or IPv6 address (no brackets, no zone).
bool IsIP(const std::string& s);

}  // namespace nv::dnscache
