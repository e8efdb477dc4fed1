/*
 * Builds the path of the server-list cache and holds two regular expressions in function-local
 * statics, compiled on first use. InitProcessValues forces that first use, while the path is
 * worked out again on each call.
 */
#include "client/clientapp/startup/process_values.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "client/auth/account.h"
#include "client/tun/statefile.h"

namespace nv::clientapp {

std::string ServerListCachePathFor(const char* tmpdir, unsigned euid, unsigned account) {
  if (euid == 0) {
    return (std::filesystem::path(tun::kRecordsDir) /
            ("servers-" + std::to_string(account) + ".json"))
        .string();
  }
  std::string dir = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
  std::filesystem::path p =
      std::filesystem::path(dir) / ("norvane-servers-" + std::to_string(euid) + ".json");
  // Purely textual: "/a//b/../c" becomes "/a/c" without looking at the disk.
  return p.lexically_normal().string();
}

std::string ServerListCachePath() {
  // The account is known only once the options are read: not fixed before.
  return ServerListCachePathFor(std::getenv("TMPDIR"), ::geteuid(), auth::AskingAccount());
}

const re2::RE2& DialErrorTargetPattern() {
  // Needs a numeric or bracketed address and a port, so "dial tcp server.example:443" does not
  // match.
  static const re2::RE2 re(R"(dial (?:tcp|udp)[46]? (\[[^\]]+\]|[0-9.]+):\d+)");
  return re;
}

const re2::RE2& CapabilitiesPattern() {
  static const re2::RE2 re(R"("System Capabilities" = (\d+))");
  return re;
}

void InitProcessValues() {
  (void)DialErrorTargetPattern();
  (void)CapabilitiesPattern();
}

}  // namespace nv::clientapp
