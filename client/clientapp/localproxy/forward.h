// Local entry points beside the main mode: a TCP port forward to one fixed destination and the
// HTTP CONNECT proxy. Both open one tunnel connection per accepted connection through the doors'
// shared set-up (sign-in, target frame, the server's "OK"; no SOCKS reply) and relay bytes both
// ways, counted in the process-wide byte counters.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/clientapp/localproxy/door.h"
#include "client/clientapp/localproxy/http_connect.h"
#include "client/clientapp/localproxy/socks.h"
#include "client/clientapp/startup/services.h"
#include "client/tunnel/conn.h"
#include "client/tunnel/relay.h"
#include "common/error.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"

namespace nv::clientapp {

// Opens a signed-in tunnel connection whose server has accepted the target string.
using TunnelDialer = std::function<Result<tunnel::ConnPtr>(const std::string& target)>;

// A tunnel set-up for a door that must not wait: client's tunnel to target, the tunnel or the
// error to done, once, on whichever thread ended the set-up (done must not wait). `what` names
// the door in the line of a shortage of threads.
using TunnelOpener =
    std::function<void(const net::StreamConnPtr& client, std::string_view what,
                       const std::string& target, std::function<void(Result<tunnel::ConnPtr>)> done)>;

// A dialler that blocks as an opener: each set-up on a worker of its own (GoOpen).
TunnelOpener openOnWorker(TunnelDialer dial);

// makeDialTunnel's set-up waiting on the watch, its limit on clock; on a worker (makeDialTunnel)
// where the transport cannot dial without waiting or a noise sender shares the stream.
TunnelOpener makeOpenTunnel(std::shared_ptr<ServerHolder> serverVal,
                            std::shared_ptr<const SOCKSShared> shared,
                            rt::Clock& clock = rt::SystemClock());
TunnelOpener makeOpenTunnel(const StartupState& st);

// The stream set-up of SOCKS mode on a dialled transport connection, without a SOCKS client:
// sign-in, target frame, "OK". On error everything made here is closed (the tunnel connection,
// else raw).
Result<tunnel::ConnPtr> establishForwardTunnel(net::StreamConnPtr raw, const std::string& target,
                                               const SOCKSShared& shared);

// dialTunnel: each call reads the current server afresh (server selection may replace it),
// dials it through the transport (a dial error is returned unchanged) and sets the tunnel up.
TunnelDialer makeDialTunnel(std::shared_ptr<ServerHolder> serverVal,
                            std::shared_ptr<const SOCKSShared> shared);
// The same over the objects the start-up built (transport, keys, token, -network-id,
// -replay-protect).
TunnelDialer makeDialTunnel(const StartupState& st);

// The proxy's way to a destination: each good request opens its tunnel through open, through
// the shared set-up. A failure is logged as "http-proxy: dial tunnel: %v" and answered 502; the
// relay counts into counters (null: nothing counted).
proxy::OpenFunc makeOpenFn(TunnelOpener open, std::shared_ptr<tunnel::ByteCounters> counters);

struct ForwardAddrs {
  std::string localAddr;  // where to listen
  std::string target;     // the destination behind the server, "host:port"
};

// "P:H:Q" listens on 127.0.0.1:P, "A:P:H:Q" on A:P (empty A: every interface); both forward to
// H:Q. Any other number of ":"-separated pieces gives nothing.
std::optional<ForwardAddrs> ParseForward(std::string_view s);

// Serves one forward until listening fails or ctx is done (tests): each connection's tunnel
// through open. A failed accept is logged ("forward: accept: %v") and retried after a pause.
void RunTCPForward(const std::string& localAddr, const std::string& remoteAddr, TunnelOpener open,
                   std::shared_ptr<tunnel::ByteCounters> counters,
                   const rt::ContextPtr& ctx = rt::Background());

// RunTCPForward's serving half, on a listener already bound to localAddr.
void ServeTCPForward(std::shared_ptr<net::TcpListener> listener, const std::string& localAddr,
                     const std::string& remoteAddr, TunnelOpener open,
                     std::shared_ptr<tunnel::ByteCounters> counters,
                     const rt::ContextPtr& ctx = rt::Background());

// The start-up's hooks: bind the listener, start the task and return. A malformed -forward or
// an address that cannot be bound is an error that ends the start-up.
Error StartHTTPProxy(StartupState& st);
Error StartForward(StartupState& st);

}  // namespace nv::clientapp
