// What TUN mode needs to notice sleep, maintenance wakes and routing changes while the client's
// own timers notice nothing:
//   - watchWake: one report per sleep (its length), from two detectors merged: a wall-clock jump
//     detector and a poller of the kernel's wake time, the second report of a sleep dropped;
//   - waitOutDarkWake: holds a connection attempt while the machine is in a maintenance wake;
//   - routeRetryGate: at most one immediate retry per uplink per minute on routing changes.
//
// Every detector is a task whose output channel has room for one value and is offered to without
// waiting, so a burst collapses into one pending report and no detector ever blocks on its
// reader. Each channel is closed when its task ends, which is when quit is done.
//
// Where the kernel says when the wall clock jumps (every resume is such a jump), both detectors
// look only then, with the same thresholds, instead of on their tickers: an idle session then
// never wakes for them. Without that word they poll at wakeTick and kernelWakeTick.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/rt/chan.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"
#include "platform/runner.h"
#include "platform/sleepwake.h"

namespace nv::clientapp {

using namespace std::chrono_literals;

inline constexpr Duration wakeTick = 2s;
inline constexpr Duration wakeGapThreshold = 30s;
inline constexpr Duration kernelWakeTick = 250ms;
inline constexpr Duration wakeDedupWindow = 60s;
inline constexpr Duration darkWakeMaxWait = 300s;
inline constexpr Duration darkWakePoll = 3s;
inline constexpr int64_t capGraphics = 2;
inline constexpr Duration routeRetryPeriod = 60s;
inline constexpr Duration ioregTimeout = 2s;

using WakeChan = rt::Chan<Duration>;
using WakeChanPtr = std::shared_ptr<WakeChan>;
using WallClockFn = std::function<Time()>;
using KernelWakeReader = std::function<platform::WakeTimes()>;
// "Look now": one pending notice at most, offered to without waiting.
using NoticeChan = rt::Chan<bool>;
using NoticeChanPtr = std::shared_ptr<NoticeChan>;
// Subscribes fn to the kernel's notices that the wall clock jumped; the subscription lasts as
// long as what is returned lives. Null when the platform cannot tell.
using ClockJumpSource = std::function<std::shared_ptr<void>(std::function<void()> fn)>;
// A clock that stands still while the machine is suspended.
using SteadyClockFn = std::function<Time()>;

// A detector's output channel and the tasks that feed it. The tasks end once quit is done; Join
// (also run by the destructor) waits for that, so the owner cancels quit before dropping it.
// What the tasks use (the rt::Clock, the reader functions' captures) must outlive them.
class WakeWatch {
 public:
  WakeWatch() = default;
  WakeWatch(WakeChanPtr ch, std::thread task);
  WakeWatch(WakeWatch&&) = default;
  WakeWatch& operator=(WakeWatch&& o) noexcept;
  ~WakeWatch() { Join(); }

  // Null for "no detector" (watchKernelWakes when the kernel times cannot be read).
  const WakeChanPtr& ch() const { return ch_; }
  explicit operator bool() const { return ch_ != nullptr; }
  // Takes over other's tasks (not its channel): joining this joins them too.
  void Adopt(WakeWatch&& other);
  // Keeps r alive until the tasks are joined (a subscription that feeds them).
  void Keep(std::shared_ptr<void> r) { kept_.push_back(std::move(r)); }
  void Join();

 private:
  WakeChanPtr ch_;
  std::vector<std::thread> tasks_;
  std::vector<std::shared_ptr<void>> kept_;
};

// Both detectors with the standard values, merged: each value received is the length of one
// sleep. They look at each notice of jumps (default: kernelClockJumps) or, when there is no such
// source, on tickers of clock; wall (default: wallClock of clock) is read by the wall-clock
// detector and dates the merge's events; kernel defaults to kernelWakeTimes; steady (default:
// the monotonic clock) is what the wall clock is measured against on notices.
WakeWatch watchWake(const rt::ContextPtr& quit, rt::Clock& clock = rt::SystemClock(),
                    WallClockFn wall = {}, KernelWakeReader kernel = {},
                    ClockJumpSource jumps = {}, SteadyClockFn steady = {});

// The platform's notices of wall-clock jumps (platform::ClockJumps).
ClockJumpSource kernelClockJumps();
// No notices: the detectors poll.
ClockJumpSource noClockJumps();

// Every tick of clock, reads wall(); a gap of at least tick + threshold between two readings is
// offered as a sleep of that length.
WakeWatch watchWakeEvery(const rt::ContextPtr& quit, Duration tick, Duration threshold,
                         WallClockFn wall, rt::Clock& clock = rt::SystemClock());

// Polls read() every tick; a wake time later than the last one seen, with wake - sleep of at
// least threshold, is offered as a sleep. No detector (empty WakeWatch) when the first read
// fails; later failures are skipped. Wakes from before the first read are never reported.
WakeWatch watchKernelWakes(const rt::ContextPtr& quit, Duration tick, Duration threshold,
                           KernelWakeReader read, rt::Clock& clock = rt::SystemClock());

// watchKernelWakes, looking at each notice instead of every tick.
WakeWatch watchKernelWakesOn(const rt::ContextPtr& quit, NoticeChanPtr notices,
                             Duration threshold, KernelWakeReader read);

// The wall-clock detector on notices: at each one, how far wall() moved beyond steady() since
// the previous reading (time asleep, or a clock set forward) is offered when it reaches
// threshold. Over ticks of tick that is a gap of tick + that jump: the same sleeps count.
WakeWatch watchWallJumps(const rt::ContextPtr& quit, NoticeChanPtr notices, Duration threshold,
                         WallClockFn wall, SteadyClockFn steady);

// The kernel's last wake and sleep times; ok is false when they cannot be read.
platform::WakeTimes kernelWakeTimes();

// Passes on the first report of a sleep from either input and drops a report from one source
// that comes within window of the other source's last report, when that report came after this
// sleep began (now() - value): it was the same sleep. now() must count time spent asleep (a
// wall clock). kernel may be null. The output is closed when quit is done (closed inputs are
// simply no longer waited on).
WakeWatch mergeWakes(const rt::ContextPtr& quit, WakeChanPtr kernel, WakeChanPtr wall,
                     Duration window, std::function<Time()> now);

// Now, read from clock. The system clock keeps counting while the machine is suspended (a
// steady clock does not), so differences between two readings include time spent asleep.
Time wallClock(rt::Clock& clock = rt::SystemClock());

// True when a connection made at connectedAt (Unix ns; 0: none) was already up when a sleep of
// length gap, ending at now, began.
bool connPredatesSleep(int64_t connectedAt, Time now, Duration gap);

// Asks the power manager (ioreg, within ioregTimeout) whether this is a maintenance wake.
// A failing or slow ioreg counts as no.
bool inDarkWake(platform::CommandRunner& runner = platform::DefaultRunner());

// The "System Capabilities" value of an ioreg dump describes a maintenance wake: not 0, and the
// graphics bit clear. No such value (or an unreadable one) is not a maintenance wake.
bool darkWakeIn(std::string_view output);

// Holds while in a maintenance wake, re-checking every darkWakePoll, for at most
// darkWakeMaxWait. Returns true only when quit was done while holding.
bool waitOutDarkWake(const rt::ContextPtr& quit, rt::Clock& clock = rt::SystemClock(),
                     platform::CommandRunner& runner = platform::DefaultRunner());

// Turns routing changes seen without a tunnel into retries: at most one per routeRetryPeriod
// for the same uplink, at once for a different one. Used by one task only.
struct routeRetryGate {
  Time last{};
  std::string gateway;
  std::string iface;

  // True when a retry should be started. An empty gateway or interface (no uplink) resets the
  // gate, so the first change after the uplink comes back always retries.
  bool allow(Time now, const std::string& gateway, const std::string& iface);
};

}  // namespace nv::clientapp
