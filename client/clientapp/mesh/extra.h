// Extra overlay networks: further private networks of the account kept up beside the primary
// tunnel, each on its own TUN device and tunnel connection, carrying only that network's
// addresses (never a default route). Each reconnects on its own with a growing wait.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/clientapp/account/signin.h"
#include "client/clientapp/startup/services.h"
#include "client/hostnet/hostnet.h"
#include "common/net/stream_conn.h"
#include "common/rt/clock.h"

namespace nv::clientapp {

using namespace std::chrono_literals;

inline constexpr Duration extraBackoffBase = 2s;
inline constexpr Duration extraBackoffMax = 60s;
inline constexpr Duration extraHandshakeTimeout = 45s;

std::string extraDevName(const std::string& base, int i);
std::vector<std::string> extraOverlayRoutes(const hostnet::Assignment& a);

// What an extra overlay runs against; production fills it in from the start-up.
struct ExtraDeps {
  hostnet::Tun* tun = nullptr;
  std::function<Result<net::StreamConnPtr>(const std::string&)> dial;
  rt::Clock* clock = nullptr;  // null: the system clock
  // The sign-in exchange; empty: DoClientAuth.
  std::function<Error(tunnel::Conn&, const std::string& networkID)> signIn;
};

struct ExtraParams {
  std::array<uint8_t, 32> key{};
  std::string server, tunName, networkID;
  std::shared_ptr<TokenHolder> store;
  std::shared_ptr<DeviceKeyHolder> devKey;
  ObfuscatorRef ob;
  bool replayProtect = false;
};

// Signs in, announces TUN mode and reads the assignment under one 45 s deadline.
Result<hostnet::Assignment> establishExtraOverlay(net::StreamConn& raw, tunnel::Conn& conn,
                                                  const ExtraParams& p, const ExtraDeps& d);
// Runs until it gives up (see the terminal cases in extra.cpp).
Error RunExtraOverlay(const ExtraParams& p, const ExtraDeps& d);
// Starts one task per entry and returns.
Error startExtraOverlays(StartupState& st);

}  // namespace nv::clientapp
