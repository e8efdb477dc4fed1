// Values fixed once per process, before the entry runs, and read by the runtime's later parts.
#pragma once

#include <string>

namespace re2 {
class RE2;
}

namespace nv::clientapp {

// The server-list cache: the temporary folder ($TMPDIR when set and non-empty, else /tmp)
// joined with "norvane-servers-<euid>.json".
const std::string& ServerListCachePath();
std::string ServerListCachePathFor(const char* tmpdir, unsigned euid);

// Finds the address a failed dial was aimed at; group 1 is the address (IPv6 in brackets).
const re2::RE2& DialErrorTargetPattern();

// Matches `"System Capabilities" = <n>` in the power manager's output; group 1 is n.
const re2::RE2& CapabilitiesPattern();

// Fixes all of the above; main calls it before the entry.
void InitProcessValues();

}  // namespace nv::clientapp
