// A live TUN connection tested sooner than its keepalive gives up on it (90 s of silence), in the
// two cases where it is most likely dead already:
//  - the local address its own connection uses is gone, or the link under it went down (a
//    change of network: the route-change task tells it after every change it hears of);
//  - traffic was sent and nothing at all has come back for tunSilentAfter (a path that drops
//    everything without a word).
// The test is a ping with a short deadline; any frame heard meanwhile passes it too. Without an
// answer the connection is closed with a cause that says so, which ends the relay, and the
// session loop reconnects as after any lost tunnel.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "client/tunnel/conn.h"
#include "common/rt/chan.h"
#include "common/rt/clock.h"
#include "common/rt/waitable.h"

namespace nv::clientapp {

using namespace std::chrono_literals;

inline constexpr Duration tunSilentAfter = 4s;     // sent, and heard nothing for this long
inline constexpr Duration tunProbeWait = 4s;       // a test's answer must come within this
inline constexpr Duration tunSilenceCheck = 1s;    // first look at the silence after a send

// Where a local address stands on this host.
enum class LocalPath {
  kUp,       // on an interface that is up and running
  kDown,     // on an interface whose link is down
  kGone,     // on no interface
  kUnknown,  // not a single address (empty, unspecified) or the interfaces cannot be read
};
// ip: an address ("192.0.2.1", "2001:db8::1", "fe80::1%en0").
LocalPath localPathOf(const std::string& ip);

class TunnelCheck {
 public:
  using PathOf = std::function<LocalPath(const std::string& ip)>;
  // Starts watching conn (on conn's clock, which stamps what it heard and sent).
  TunnelCheck(tunnel::ConnPtr conn, PathOf pathOf);
  // Stops watching; a test under way is dropped.
  ~TunnelCheck();
  TunnelCheck(const TunnelCheck&) = delete;
  TunnelCheck& operator=(const TunnelCheck&) = delete;

  // The routing table, an address or a link changed: when the connection's local address is
  // gone or its link is down, the connection is tested at once (and true is returned). Never
  // waits.
  bool PathChanged();

 private:
  void run();
  // Whether the server answered within tunProbeWait (true too when the watch is ending).
  bool probe();

  const tunnel::ConnPtr conn_;
  const PathOf pathOf_;
  rt::Clock& clock_;
  const std::string localIP_;
  rt::Event stop_;
  rt::Chan<std::string> tests_{1};  // why a test is asked for
  std::thread thread_;
};

}  // namespace nv::clientapp
