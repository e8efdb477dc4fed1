// Values fixed once per process, before the entry runs, and read by the runtime's later parts.
#pragma once

#include <string>

namespace re2 {
class RE2;
}

namespace nv::clientapp {

// The server-list cache of the account the run is for (auth::AskingAccount): root keeps one
// per account in its records folder, "/run/norvane-tunnel/servers-<account>.json", so that
// one account's discovery never picks the relay of another's start; any other user in the
// temporary folder ($TMPDIR when set and non-empty, else /tmp) as "norvane-servers-<euid>.json".
std::string ServerListCachePath();
std::string ServerListCachePathFor(const char* tmpdir, unsigned euid, unsigned account);

// Finds the address a failed dial was aimed at; group 1 is the address (IPv6 in brackets).
const re2::RE2& DialErrorTargetPattern();

// Matches `"System Capabilities" = <n>` in the power manager's output; group 1 is n.
const re2::RE2& CapabilitiesPattern();

// Fixes all of the above; main calls it before the entry.
void InitProcessValues();

}  // namespace nv::clientapp
