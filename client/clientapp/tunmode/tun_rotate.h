// Connection rotation for TUN mode (-rotate-conns): a connection is replaced by a fresh one to
// the same server, through the migrator, once it reaches an age or a traffic volume drawn at
// random for it, preferably during a lull in traffic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/clientapp/api/status.h"
#include "client/clientapp/tunmode/tun_migrate.h"
#include "common/rt/chan.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"

namespace nv::tunnel {
struct ByteCounters;
}

namespace nv::clientapp {

using namespace std::chrono_literals;

inline constexpr Duration rotateMinAge = 600s;
inline constexpr Duration rotateMaxAge = 1800s;
inline constexpr int64_t rotateMinBytes = 100LL << 20;
inline constexpr int64_t rotateMaxBytes = 1LL << 30;
inline constexpr Duration rotateQuiet = 2s;
inline constexpr Duration rotateOverdue = 120s;
inline constexpr Duration rotateActiveWithin = 60s;
inline constexpr Duration rotateGiveUp = 30s;
inline constexpr Duration rotateRetry = 300s;
inline constexpr Duration rotateLandWait = 5s;
inline constexpr Duration rotateTick = 1s;

// The limits drawn for one connection.
struct rotationPlan {
  std::shared_ptr<tunnel::Conn> conn;
  Time start{};
  int64_t startBytes = 0;
  Duration maxAge{};
  int64_t maxBytes = 0;

  // Past a limit and still in use: rotate in a lull, or regardless once well past it.
  bool due(Time now, int64_t bytes, Time lastMove) const;
};

// rand(n): a uniform integer in [0, n); empty: the process's secure random source.
rotationPlan newRotationPlan(std::shared_ptr<tunnel::Conn> conn, Time now, int64_t bytes,
                             const std::function<int64_t(int64_t)>& rand = {});

// The rotation task: ticks every second until ctx ends or `disabled` is found set.
void runRotation(const rt::ContextPtr& ctx, TunnelStatus& st, const tunnel::ByteCounters& counters,
                 const std::function<std::string()>& activeServer, rt::Chan<std::string>& requests,
                 std::atomic<bool>& rotating, std::atomic<bool>& disabled, rt::Clock& clock);

// Waits up to rotateLandWait on `clock` for a spare to appear in the slot.
bool awaitRotation(PendingMigration& pending, rt::Clock& clock);

}  // namespace nv::clientapp
