#include "client/clientapp/account/tokenfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/auth/handover.h"
#include "client/auth/safefile.h"
#include "client/clientapp/account/signin.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/strings.h"

namespace nv::clientapp {
namespace {

// A token is a few hundred bytes; anything far larger is not a token file (and a device or a
// FIFO named by mistake must neither hang nor exhaust the start-up).
constexpr size_t kMaxTokenFile = 64 * 1024;

Result<std::string> ReadTokenFile(const std::string& path) {
  auto opened = auth::OpenHandOverFile(path);
  if (!opened.ok()) return opened.error();
  int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("read {}: not a regular file", path);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxTokenFile) return Errorf("read {}: file too large for a token", path);
  }
  return out;
}

}  // namespace

namespace {

// required: without a token from the file and none as argToken, the start cannot sign in, so
// that is an error instead of a warning.
Result<std::string> tokenFrom(const std::string& argToken, const std::string& path,
                              bool required) {
  std::string p(TrimSpace(path));
  if (p.empty()) return argToken;
  auto content = ReadTokenFile(p);
  if (!content.ok()) {
    if (required && argToken.empty()) {
      return Errorf("token-in: cannot read {}: {} (and no -token given to sign in with)", p,
                    content.error());
    }
    log::Printf("token-in: cannot read {} ({}) — continuing with -token if one was given", p,
                content.error());
    return argToken;
  }
  std::string token(TrimSpace(*content));
  if (token.empty()) {
    if (required && argToken.empty()) {
      return Errorf("token-in: {} is empty (and no -token given to sign in with)", p);
    }
    log::Printf("token-in: {} is empty — continuing with -token if one was given", p);
    return argToken;
  }
  return token;
}

}  // namespace

std::string sessionToken(const std::string& argToken, const std::string& path) {
  return *tokenFrom(argToken, path, false);
}

Result<std::string> readSessionToken(const std::string& argToken, const std::string& path) {
  return tokenFrom(argToken, path, true);
}

void publishRenewedToken(const std::string& token) {
  publishRenewedToken(token, ProcessAuthSettings());
}

void publishRenewedToken(const std::string& token, AuthSettings& settings) {
  std::string path = settings.TokenOutPath();
  if (path.empty()) {
    log::Print("auth: session token renewed; kept in memory for this run only (no -token-out)");
    return;
  }
  if (Error e = writeTokenFile(path, token)) {
    log::Printf("token renew: write {}: {} (keeping the previous token)", path, e);
    return;
  }
  log::Printf("TOKEN_RENEWED_FILE {}", path);
}

Error writeTokenFile(const std::string& path, std::string_view token) {
  // What open(O_NOFOLLOW) would say; the write below replaces rather than follows a link that
  // appears after this check.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Error::FromErrno("open " + path, ELOOP);
  }
  return auth::WriteFileNoFollow(path, AsBytes(token),
                                 auth::WriteOptions{.mode = 0600, .give_to_dir_owner = true});
}

Error chownToDirOwner(const std::string& path) { return auth::ChownToDirOwner(path); }

}  // namespace nv::clientapp
