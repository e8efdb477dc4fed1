// Keepalive: pings a quiet connection, closes it when nothing has been received for too long or
// a ping cannot be written, and can stretch its interval while no data flows. It acts only by
// closing the connection; the cause tells why ("keepalive: nothing received for 1m30s",
// "keepalive: ping write stuck for 1m30s", "keepalive: ping: <err>"). It waits on the
// connection's clock, so tests drive it with a fake clock.
#pragma once

#include <functional>
#include <string_view>

#include "client/tunnel/conn.h"
#include "common/rt/context.h"

namespace nv::tunnel {

// Stretching rule: after IdleAfter without data the interval grows toward MaxInterval.
// IdleAfter 0 switches stretching off.
struct Adaptive {
  Duration IdleAfter{0};
  Duration MaxInterval{0};
};

struct kaSchedule {
  Duration interval;
  Duration timeout;
  Adaptive adaptive;

  struct Plan {
    Duration interval;
    Duration timeout;
    bool stretched;
  };
  // The interval and silence limit that apply at `now`, given the last data time.
  Plan at(Time now, Time lastData) const;
};

inline constexpr Duration kDefaultKeepaliveInterval = std::chrono::seconds(30);
inline constexpr Duration kDefaultKeepaliveTimeout = std::chrono::seconds(90);

// Starts the keepalive task under a child of ctx and returns the child's cancel function, which
// the caller calls when it stops using the connection. interval <= 0 means 30 s, timeout <= 0
// means 90 s.
rt::CancelFunc StartAdaptiveKeepalive(const rt::ContextPtr& ctx, const ConnPtr& c,
                                      Duration interval, Duration timeout, Adaptive a);
rt::CancelFunc StartKeepalive(const rt::ContextPtr& ctx, const ConnPtr& c, Duration interval,
                              Duration timeout);

namespace detail {
// Test seam: the task reports "waiting" whenever it is about to block with nothing ready,
// "woke" as soon as it stops waiting, then each event it handled ("tick", "ping", "wake",
// "result", "idle", "watchdog", "ctx", "done"), and "end" as its very last action.
using KeepaliveObserver = std::function<void(std::string_view)>;
rt::CancelFunc StartKeepaliveObserved(const rt::ContextPtr& ctx, const ConnPtr& c,
                                      kaSchedule schedule, KeepaliveObserver observer);
}  // namespace detail

}  // namespace nv::tunnel
