#include "client/clientapp/startup/process_values.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace nv::clientapp {

std::string ServerListCachePathFor(const char* tmpdir, unsigned euid) {
  std::string dir = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
  std::filesystem::path p =
      std::filesystem::path(dir) / ("norvane-servers-" + std::to_string(euid) + ".json");
  return p.lexically_normal().string();
}

const std::string& ServerListCachePath() {
  static const std::string path = ServerListCachePathFor(std::getenv("TMPDIR"), ::geteuid());
  return path;
}

const re2::RE2& DialErrorTargetPattern() {
  static const re2::RE2 re(R"(dial (?:tcp|udp)[46]? (\[[^\]]+\]|[0-9.]+):\d+)");
  return re;
}

const re2::RE2& CapabilitiesPattern() {
  static const re2::RE2 re(R"("System Capabilities" = (\d+))");
  return re;
}

void InitProcessValues() {
  (void)ServerListCachePath();
  (void)DialErrorTargetPattern();
  (void)CapabilitiesPattern();
}

}  // namespace nv::clientapp
