#include "client/clientapp/tunmode/tun_watch.h"

#include <fmt/format.h>

#include "client/tunnel/conn.h"
#include "common/log.h"
#include "common/rt/waitable.h"

namespace nv::clientapp {

namespace {

// Waits for d on clock; false when ctx ended first. A fresh timer per wait keeps every arming
// visible to the clock (tests follow the watchers through it).
bool waitFor(const rt::ContextPtr& ctx, Duration d, rt::Clock& clock) {
  auto t = clock.NewTimer(d);
  int w = rt::WaitAny({t.get(), &ctx->Done()});
  if (w != 0 || ctx->IsDone()) {
    t->Stop();
    return false;
  }
  return true;
}

// One data-path check. lastForced is the time of the previous forced reset, zero before any.
void checkDataPath(TunnelStatus* st, Time now, Time& lastForced) {
  if (!st || st->State() != "connected") return;
  auto prober = st->Prober();
  if (!prober) return;
  int64_t failed = prober->ConsecutiveReportFailures();
  if (failed < tunStalledReports) return;
  if (lastForced != Time{} && now - lastForced < tunStallCooldown) return;

  lastForced = now;
  log::Printf(
      "tun: connected but nothing is getting through ({} reports failed in a row) — full reset",
      failed);
  st->RecordEvent("tunnel_stalled", fmt::format("{} reports failed", failed));
  // The request must be in place before the relay ends, or the loop reconnects without the
  // rebuild.
  st->RequestReset();
  if (auto c = st->Conn()) c->closeWith(Error());
}

}  // namespace

void watchDataPath(const rt::ContextPtr& quit, TunnelStatus* st, Duration check, rt::Clock& clock) {
  if (check <= Duration::zero()) check = tunStallCheck;
  Time lastForced{};
  // Ticks keep their schedule however long a check takes; ticks missed meanwhile are dropped.
  Time next = clock.Now() + check;
  for (;;) {
    if (!waitFor(quit, next - clock.Now(), clock)) return;
    Time now = clock.Now();
    checkDataPath(st, now, lastForced);
    next += check;
    Time after = clock.Now();
    while (next <= after) next += check;
  }
}

void watchOtherVPNDNS(const rt::ContextPtr& ctx, Duration every, Duration retry,
                      const std::function<std::string()>& other,
                      const std::function<Error(const rt::ContextPtr&)>& answers,
                      const std::function<void(const std::string&)>& onDead, rt::Clock& clock) {
  if (every <= Duration::zero()) every = otherVPNDNSEvery;
  if (retry <= Duration::zero()) retry = otherVPNDNSRetry;
  int fails = 0;
  Duration wait = Duration::zero();
  for (;;) {
    if (!waitFor(ctx, wait, clock)) return;
    std::string name = other();
    if (name.empty()) {
      fails = 0;
      wait = every;
      continue;
    }
    auto [checkCtx, cancel] = rt::WithTimeout(ctx, otherVPNDNSTimeout, clock);
    Error err = answers(checkCtx);
    cancel();
    if (ctx->IsDone()) return;
    if (!err) {
      fails = 0;
      wait = every;
      continue;
    }
    log::Printf("tun: system DNS check {}/{} via {} failed: {}", fails + 1, otherVPNDNSFails, name,
                err.Message());
    if (fails + 1 >= otherVPNDNSFails) {
      onDead(name);
      return;
    }
    ++fails;
    wait = retry;
  }
}

Error resolvesAny(const rt::ContextPtr& ctx, const dnscache::SystemLookup& lookup,
                  const std::vector<std::string>& names) {
  // Nothing tried proves nothing: an empty list must not pass for a working resolver.
  Error last = Error::New("no names to resolve");
  for (const auto& name : names) {
    auto got = lookup(ctx, name);
    if (got.ok() && !got->empty()) return Error();
    last = got.ok() ? Errorf("{}: no addresses", name) : got.error();
    if (ctx->IsDone()) break;
  }
  return last;
}

Error systemDNSAnswers(const rt::ContextPtr& ctx) {
  // The system lookup runs getaddrinfo on a detached thread that holds only its own shared
  // state, so an ended ctx returns here at once and the thread finishes harmlessly later.
  static const dnscache::SystemLookup lookup = dnscache::systemLookup();
  return resolvesAny(ctx, lookup, dnsCheckNames);
}

}  // namespace nv::clientapp
