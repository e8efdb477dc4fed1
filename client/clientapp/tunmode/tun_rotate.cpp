/*
 * Watches the live connection's age and traffic and asks for a replacement once a limit drawn for
 * it is passed. runRotation keeps a plan for the connection it finds in the status and, when due()
 * agrees, queues the active server's name on `requests`. `rotating` then stays set until a
 * different live connection shows up or the wait for one times out. awaitRotation lets a caller
 * wait for the spare that such a request produces.
 */
#include "client/clientapp/tunmode/tun_rotate.h"

#include <mutex>
#include <random>

#include "client/tunnel/conn.h"
#include "client/tunnel/relay.h"
#include "common/gofmt.h"
#include "common/log.h"

namespace nv::clientapp {

namespace {

// The limits only need to differ between connections; they guard nothing.
int64_t uniformBelow(int64_t n) {
  // Shared rather than thread-local: 2.5 KiB of state would otherwise be zeroed into the stack of
  // every thread the program starts, and this is drawn once per connection.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> l(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

int64_t byteTotal(const tunnel::ByteCounters& c) { return c.In.load() + c.Out.load(); }

}  // namespace

// With maxAge at 1000 s and traffic flowing, a 2 s pause is enough from 1000 s on, and at 1120 s
// no pause is needed. The volume limit has a margin of a fifth instead: 500 MiB becomes 600 MiB.
// After 60 s without traffic the answer is no, however overdue.
bool rotationPlan::due(Time now, int64_t bytes, Time lastMove) const {
  Duration age = now - start;
  int64_t moved = bytes - startBytes;
  Duration quiet = now - lastMove;
  if (age < maxAge && moved < maxBytes) return false;
  if (quiet >= rotateActiveWithin) return false;
  return age >= maxAge + rotateOverdue || moved >= maxBytes + maxBytes / 5 || quiet >= rotateQuiet;
}

rotationPlan newRotationPlan(std::shared_ptr<tunnel::Conn> conn, Time now, int64_t bytes,
                             const std::function<int64_t(int64_t)>& rand) {
  auto draw = rand ? rand : uniformBelow;
  rotationPlan p;
  p.conn = std::move(conn);
  p.start = now;
  p.startBytes = bytes;
  p.maxAge =
      rotateMinAge +
      std::chrono::nanoseconds(draw(std::chrono::nanoseconds(rotateMaxAge - rotateMinAge).count()));
  p.maxBytes = rotateMinBytes + draw(rotateMaxBytes - rotateMinBytes);
  return p;
}

void runRotation(const rt::ContextPtr& ctx, TunnelStatus& st, const tunnel::ByteCounters& counters,
                 const std::function<std::string()>& activeServer, rt::Chan<std::string>& requests,
                 std::atomic<bool>& rotating, std::atomic<bool>& disabled, rt::Clock& clock) {
  std::optional<rotationPlan> plan;
  int64_t lastSeen = 0;
  Time lastMove{}, askedAt{}, notUntil{};
  for (;;) {
    auto tick = clock.NewTimer(rotateTick);
    int w = rt::WaitAny({tick.get(), &ctx->Done()});
    tick->Stop();
    if (w == 1 || ctx->IsDone()) return;
    if (disabled.load()) return;

    Time now = clock.Now();
    int64_t total = byteTotal(counters);
    if (total != lastSeen) lastMove = now;
    auto live = st.Conn();
    if (!live) {
      plan.reset();
    } else if (!plan || plan->conn != live) {
      // The plan holds a reference to its connection, so a new one cannot reuse the address and
      // pass for the old.
      if (rotating.exchange(false)) log::Print("tun: connection rotated");
      plan = newRotationPlan(live, now, total);
      askedAt = Time{};
    } else if (rotating.load()) {
      if (now - askedAt > rotateGiveUp) {
        log::Printf("tun: rotation did not land in {} — keeping this connection, next try in {}",
                    FormatDuration(rotateGiveUp), FormatDuration(rotateRetry));
        rotating.store(false);
        // The plan is still past its limit, so without this pause a following tick could ask again
        // at once.
        notUntil = now + rotateRetry;
      }
    } else if (now >= notUntil && plan->due(now, total, lastMove)) {
      // A request that is not accepted leaves the flag clear, and a later tick tries again.
      if (requests.TrySend(activeServer())) {
        rotating.store(true);
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - plan->start);
        log::Printf("tun: rotating the connection (age {}, {} MB)", FormatDuration(age),
                    (total - plan->startBytes) / 1048576);
        askedAt = now;
      }
    }
    lastSeen = total;
  }
}

bool awaitRotation(PendingMigration& pending, rt::Clock& clock) {
  Time until = clock.Now() + rotateLandWait;
  for (;;) {
    // Only looks: the spare stays in the slot. Checking before the time means one that arrives
    // during the last sleep still counts.
    if (pending.load()) return true;
    if (clock.Now() >= until) return false;
    clock.Sleep(20ms);
  }
}

}  // namespace nv::clientapp
