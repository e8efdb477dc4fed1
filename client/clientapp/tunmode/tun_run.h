// TUN mode: the session loop (RunTUN), the connection set-up it runs for every dial, and the
// small pieces around them (retry kicks, uplink waits, failure classifiers).
//
// Everything that touches the host goes through hostnet (so the loop is tested against the
// recording fakes), every wait goes through an rt::Clock (so backoff, the restart window,
// fail-open and route repair are tested on a FakeClock), and the dial, the set-up and the
// signal source are functions in TUNDeps.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/hostnet/hostnet.h"
#include "client/clientapp/startup/services.h"
#include "client/clientapp/account/signin.h"
#include "client/clientapp/api/status.h"
#include "common/error.h"
#include "common/net/stream_conn.h"
#include "common/rt/chan.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"
#include "common/rt/waitable.h"
#include "platform/runner.h"

namespace nv::tunnel {
class Conn;
using ConnPtr = std::shared_ptr<Conn>;
}  // namespace nv::tunnel

namespace nv::clientapp {

using namespace std::chrono_literals;

inline constexpr Duration tunReconnectBase = 2s;
inline constexpr Duration tunReconnectMax = 60s;
inline constexpr Duration restartRetry = 300ms;
inline constexpr Duration restartWindow = 15s;
inline constexpr Duration tunFailOpenAfter = 45s;
inline constexpr Duration tunAuthFlushTimeout = 3s;
inline constexpr Duration wakeUplinkWait = 8s;
inline constexpr Duration wakeUplinkPoll = 500ms;
inline constexpr Duration tunStallCheck = 20s;
inline constexpr Duration tunBringUpTimeout = 45s;
inline constexpr Duration tunReadIdleTimeout = 90s;
// Route repair period where no routing notices come (with them, each notice starts a repair).
inline constexpr Duration tunRouteRepairEvery = 5s;
inline constexpr Duration firstUplinkRetry = 2s;

// Why the loop should retry at once.
using kick = int;
inline constexpr kick kickResume = 0;  // the machine woke up
inline constexpr kick kickRoutes = 1;  // the routing table changed
// "routing table changed" for kickRoutes, "system just resumed" for every other value.
std::string KickString(kick k);

// The first frame after sign-in: "TUN", or "TUN block-trackers=1".
std::string tunAnnounceFrame(bool blockTrackers);

// The outcome of one connection set-up. On failure conn is null, everything the set-up made is
// closed, and err's text is "<stage>: <cause>" with the cause's chain kept.
struct TUNSetup {
  tunnel::ConnPtr conn;
  hostnet::Assignment assignment;
  std::string stage;  // the step that failed; empty on success
  Error err;
};

struct TUNSetupArgs {
  std::array<uint8_t, 32> key{};
  ObfuscatorRef ob;
  TokenHolder* store = nullptr;
  const DeviceKeyHolder* devKey = nullptr;
  std::string networkID;
  bool replayProtect = false;
  bool blockTrackers = false;
  std::mutex* authMu = nullptr;  // held around the sign-in exchange only
  hostnet::Tun* tun = nullptr;   // Handshake
  rt::Clock* clock = nullptr;    // the set-up deadline; null: the system clock
  // The sign-in exchange; empty: DoClientAuth.
  std::function<Error(tunnel::Conn&)> signIn;
  // A spare's set-up (migration): its end is checked between the steps (failing with stage
  // "" and the context's error) and, once signed in, closes the connection. Null for the
  // loop's own set-up.
  rt::ContextPtr ctx;
};

// Turns a freshly dialled stream into a signed-in TUN connection and reads the assignment,
// under one 45 s deadline. Logs nothing.
TUNSetup establishPrimaryTUN(net::StreamConnPtr raw, const TUNSetupArgs& args);

// A sign-in that failed because the network failed, not because the server said no.
bool signInNetworkFailure(const Error& err);
// The dial went out through a route or source address that no longer exists.
bool isStaleRouteError(const Error& err);
// The address a failed dial was aimed at, from the error's text; "" when none is named.
std::string dialTargetIP(const Error& err);

using GatewayLookup = std::function<Result<hostnet::Uplink>()>;

// True as soon as lookup succeeds; false when timeout passes or quit fires first. Polls every
// 500 ms on clock.
bool waitForUplink(const GatewayLookup& lookup, const rt::Event& quit, Duration timeout,
                   rt::Clock& clock);
// Calls get until it succeeds, sleeping `every` between tries; logs the first failure and the
// recovery only.
hostnet::Uplink awaitFirstUplink(const GatewayLookup& get, Duration every,
                                 const std::function<void(Duration)>& sleep);

// A ready, signed-in spare connection made by the migrator.
struct TunMigration {
  tunnel::ConnPtr conn;
  std::string server;
  hostnet::Assignment assignment;
};

// The mesh peer manager as a TUN session uses it: the relay's router, and the overlay network
// and address after every successful connection.
class MeshRouter : public hostnet::PeerRouter {
 public:
  virtual void Assigned(const std::string& cidr) = 0;
  // fn hears the live endpoints ("ip:port") the peers talk to directly from LocalPort, as they
  // change (see peer::Manager::OnDirect); null stops it.
  virtual void OnDirect(std::function<void(const std::vector<std::string>&)> fn) = 0;
  // The port of the peers' one UDP socket.
  virtual int LocalPort() = 0;
};

// The parameters of RunTUN, in the order the start-up has them.
struct TUNParams {
  std::array<uint8_t, 32> key{};
  std::shared_ptr<Holder<std::string>> serverVal;
  std::string tunName;
  std::shared_ptr<TokenHolder> store;
  std::string networkID;
  ObfuscatorRef ob;
  std::shared_ptr<DeviceKeyHolder> devKey;
  bool killSwitchEnabled = false;
  // The server list ("host:port" each; may be empty): with the kill switch its addresses pass.
  std::vector<std::string> servers;
  std::shared_ptr<TunnelStatus> st;  // never null
  std::shared_ptr<rt::Chan<std::string>> migrateCh;
  bool replayProtect = false;
  std::shared_ptr<tunnel::ByteCounters> counters;
  std::vector<std::string> bypassDomains;
  std::shared_ptr<hostnet::UsageTracker> tracker;
  bool blockTrackers = false;
  bool rotate = false;
  // The mesh peer manager's adapter; null without a coordination server.
  std::shared_ptr<MeshRouter> peers;
};

// What RunTUN runs against. Production fills these in tun_wire.cpp; tests use fakes.
struct TUNDeps {
  hostnet::HostNet host;        // host.tun is required; the others may be null
  rt::Clock* clock = nullptr;   // null: the system clock
  // The background watchers' clock (data path, wake); null: the system clock. Separate from
  // `clock` so that loop tests can step the loop's timers without the watchers' ones.
  rt::Clock* watchClock = nullptr;
  // The sleeps the wake task hears of (lengths, closed at quit); empty: both wake detectors on
  // watchClock.
  std::function<std::shared_ptr<rt::Chan<Duration>>(const rt::ContextPtr& quit)> wakes;
  // Runs the power manager query before each attempt; null: the process's runner.
  platform::CommandRunner* runner = nullptr;
  // Dials the server ("host:port") with the transport.
  std::function<Result<net::StreamConnPtr>(const std::string&)> dial;
  // The set-up of one dialled stream; empty: establishPrimaryTUN with the parameters.
  std::function<TUNSetup(net::StreamConnPtr)> establish;
  // The transport's cache-first flag; may be empty.
  std::function<void(bool)> setCacheFirst;
  // A fatal sign-in refusal (IsFatalAuthError or IsDeviceRevoked); empty: the auth package's.
  std::function<bool(const Error&)> isFatalAuth;
  // Delivers SIGINT/SIGTERM/SIGHUP; null: the process's real signals.
  std::shared_ptr<rt::Chan<int>> signals;
  // Ends the process after the shutdown restore; empty: std::exit.
  std::function<void(int)> exit;
  // Called once the run's start-up is done (tests wait for it); may be empty.
  std::function<void()> started;
  // Prepares a migration spare; empty: prepareTUNMigration with dial and the run's parameters.
  std::function<Result<std::shared_ptr<TunMigration>>(const rt::ContextPtr&, const std::string&)>
      prepare;
};

// The body of TUN mode. Returns only when the run is over: a fatal sign-in refusal, the first
// route installation failing, the device not opening, or the kill switch not loading. On
// SIGINT/SIGTERM/SIGHUP the host is restored and deps.exit(0) is called instead.
Error RunTUN(const TUNParams& p, TUNDeps deps);

// A channel that receives SIGINT, SIGTERM and SIGHUP from the moment of the first call
// (capacity 1).
std::shared_ptr<rt::Chan<int>> ShutdownSignals();

}  // namespace nv::clientapp
