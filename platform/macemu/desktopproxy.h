// The desktop's own proxy settings, which Linux applications read where macOS has the network
// services' proxy: GNOME's (gsettings org.gnome.system.proxy) and KDE's (kioslaverc). The SOCKS
// proxy of networksetup is mirrored there, and taken back exactly: what was there before is kept
// in `saved` (a member of the state file) and put back only while the setting is still the one
// this tool wrote, so a proxy the user set, before or since, is never turned off.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/macemu/iproute.h"

namespace nv::macemu {

struct DesktopProxyOutcome {
  bool applied = false;  // on: some desktop took the setting
  std::string error;     // a desktop setting that could not be written or put back
};

// on: host and port become the desktop's manual SOCKS proxy. off: the earlier settings return.
DesktopProxyOutcome MirrorSocksProxy(Env& env, nlohmann::ordered_json& saved, bool on,
                                     const std::string& host, const std::string& port);

// `open` of the Network preferences: the desktop's own proxy settings panel (GNOME's network
// panel, KDE's proxy module), started detached; status 1 where the desktop has none.
bool IsNetworkPreferencesURL(const std::string& arg);
int OpenProxySettings(AppletIO& io);

// Starts argv[0] (a path) with argv twice removed, in its own session, its standard streams on
// /dev/null: it outlives this tool and its caller, and never writes into their output. False
// when it could not fork.
bool StartDetached(const std::vector<std::string>& argv);

}  // namespace nv::macemu
