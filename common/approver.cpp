#include "common/approver.h"

#include <cerrno>
#include <cstdlib>

namespace nv {

std::optional<uid_t> ApprovingAccount() {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long uid = std::strtoul(v, &end, 10);
    if (errno == 0 && *end == '\0' && v[0] >= '0' && v[0] <= '9' && uid < 0xffffffffUL)
      return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace nv
