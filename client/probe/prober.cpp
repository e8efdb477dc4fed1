// Measurement and switching: the cycle (measure, store, report, maybeSwitch), the forced switch
// on a drain signal and the start-up's FirstAvailable.
#include <cfloat>
#include <cmath>
#include <limits>
#include <thread>

#include "client/probe/probe.h"
#include "common/log.h"
#include "common/net/socket.h"

namespace nv::probe {

// The in-band sender returns this shared error while it has no live connection; the reference is
// bound once, at program start.
const Error& ErrNoTunnel = Error::Sentinel("no tunnel");

// Zero and negative values both mean unset, here and in the getters below, so a Config left at its
// initial zeros works as it is.
Duration Config::interval() const {
  return IntervalSec > 0 ? Duration(std::chrono::seconds(IntervalSec)) : defaultInterval;
}
double Config::switchDelta() const { return SwitchDelta > 0 ? SwitchDelta : defaultSwitchDelta; }
Duration Config::minSwitch() const {
  return MinSwitchSec > 0 ? Duration(std::chrono::seconds(MinSwitchSec)) : defaultMinSwitch;
}
Duration Config::timeout() const {
  return TimeoutMs > 0 ? Duration(std::chrono::milliseconds(TimeoutMs)) : defaultTimeout;
}
// The result is a reference either into this Config or to the default list, which is never
// destroyed, so it must not be kept longer than the Config.
const std::vector<std::string>& Config::internetTargets() const {
  return InternetTargets.empty() ? defaultInternetTargets() : InternetTargets;
}
std::string Config::publicIPURL() const {
  return PublicIPURL.empty() ? std::string(defaultPublicIPURL) : PublicIPURL;
}

// The largest double puts a failed server behind every real measurement. LossPct plays no part:
// RTT 10 with jitter 2 scores 16 whatever the loss.
double score(const Probe& p) {
  return p.OK ? p.RTTMs + 3 * p.JitterMs : std::numeric_limits<double>::max();
}

// Uses the steady clock, not the injected one, so a change of the wall clock cannot distort a
// measurement.
std::optional<Duration> tcpConnect(const std::string& addr, Duration timeout) {
  auto start = std::chrono::steady_clock::now();
  auto c = net::DialTCPTimeout(addr, timeout);
  if (!c.ok()) return std::nullopt;
  (*c)->Close();
  return std::chrono::steady_clock::now() - start;
}

// Connects of 10 ms and 20 ms give RTT 500 * (0.010 + 0.020) = 15 and jitter 1000 * 0.010 = 10.
// With a single success its time is the RTT, and jitter and loss stay 0. The connects run in
// sequence, so a dead server can cost twice the timeout.
Probe tcpProbe(const std::string& addr, Duration timeout, const ConnectFn& connect) {
  auto secs = [](Duration d) { return std::chrono::duration<double>(d).count(); };
  std::optional<Duration> first = connect(addr, timeout);
  std::optional<Duration> second = connect(addr, timeout);
  Probe p{.Server = addr};
  if (first && second) {
    double s1 = secs(*first), s2 = secs(*second);
    p.RTTMs = 500 * (s1 + s2);
    p.JitterMs = 1000 * std::fabs(s1 - s2);
    p.OK = true;
  } else if (first || second) {
    p.RTTMs = 1000 * secs(first ? *first : *second);
    p.OK = true;
  } else {
    p.LossPct = 100;
  }
  return p;
}

std::string FirstAvailable(const std::vector<std::string>& servers, Duration timeout,
                           const ConnectFn& connect) {
  if (servers.empty()) return "";
  for (const auto& s : servers) {
    // With no server answering, the call takes up to one timeout per listed server.
    if (connect(s, timeout)) return s;
  }
  return servers.front();
}

std::shared_ptr<Prober> Prober::New(Config cfg, SwitchFn switchFn, Deps deps) {
  if (cfg.Servers.empty()) return nullptr;
  return std::make_shared<Prober>(std::move(cfg), std::move(switchFn), std::move(deps));
}

Prober::Prober(Config cfg, SwitchFn switchFn, Deps deps)
    : cfg_(std::move(cfg)),
      clock_(deps.clock ? deps.clock : &rt::SystemClock()),
      connect_(deps.connect ? std::move(deps.connect) : ConnectFn(tcpConnect)),
      dialInternet_(std::move(deps.dialInternet)),
      http_(deps.httpTimeout > Duration::zero() ? deps.httpTimeout : reportHTTPTimeout),
      switchFn_(std::move(switchFn)) {
  // The default dial only proves that the target accepts a connection; an empty Error means
  // success.
  if (!dialInternet_) {
    dialInternet_ = [](const std::string& addr) -> Error {
      auto c = net::DialTCPTimeout(addr, internetDialTimeout);
      if (!c.ok()) return c.error();
      (*c)->Close();
      return {};
    };
  }
  // The first listed server counts as current from the start, without a switch: the callback does
  // not run and lastSwitch_ stays 0, so the first real switch is not held back.
  if (!cfg_.Servers.empty()) store(current_, cfg_.Servers.front());
  store(reportURL_, cfg_.ReportURL);
}

// A cell nothing was stored in yet reads as "". The local pointer keeps the string alive while it
// is copied, even if another task replaces it meanwhile.
std::string Prober::load(const std::atomic<Text>& a) {
  Text t = a.load();
  return t ? *t : std::string();
}

// Each store publishes a new immutable string, so a reader gets the old text or the new one, never
// a mixture.
void Prober::store(std::atomic<Text>& a, std::string s) {
  a.store(std::make_shared<const std::string>(std::move(s)));
}

void Prober::Run(const rt::ContextPtr& ctx) {
  const Duration iv = cfg_.interval();
  Time next = now() + iv;
  rt::TimerPtr timer = clock_->NewTimer(iv);
  for (;;) {
    // Index 0 is the context. It is looked at only between cycles, so a cancel during tick takes
    // effect once that cycle has ended.
    if (rt::WaitAny({&ctx->Done(), timer.get()}) == 0) {
      timer->Stop();
      return;
    }
    tick();
    // A ticker's cadence: the next cycle is due one interval after the last was due; cycles
    // that a slow one overran are skipped, not queued.
    Time t = now();
    // With a 30 s interval, a cycle due at 30 s that ends at 95 s moves next through 60 and 90 to
    // 120, so the wait is 25 s.
    do next += iv;
    while (next <= t);
    Duration wait = next - t;
    if (wait > iv) {
      // The wall clock was set back: start the cadence again from now rather than stall.
      next = t + iv;
      wait = iv;
    }
    timer->Reset(wait);
  }
}

// The measurements are stored before the report and the switch decision, so LastProbes already
// shows what both are based on. The report gets its own copy and runs in its own task.
void Prober::tick() {
  std::vector<Probe> probes = measure();
  SetLastProbes(probes);
  if (reports()) startReport(probes);
  maybeSwitch(probes);
}

std::vector<Probe> Prober::measure() {
  // Holding the pointer keeps the list alive for the tasks below, which refer to its strings,
  // while UpdateServers may put a new one in the cell. Until the first update the configured list
  // is used.
  auto list = serverList_.load();
  const std::vector<std::string>& servers = list ? *list : cfg_.Servers;
  std::vector<Probe> out(servers.size());
  std::vector<std::thread> tasks;
  tasks.reserve(servers.size());
  const Duration timeout = cfg_.timeout();
  for (size_t i = 0; i < servers.size(); i++) {
    // Each task writes only its own element and out is never resized, so no lock is needed and the
    // results keep the list's order. The joins must come before the return, as the tasks refer to
    // locals.
    tasks.emplace_back([&, i] { out[i] = tcpProbe(servers[i], timeout, connect_); });
  }
  for (auto& t : tasks) t.join();
  return out;
}

void Prober::maybeSwitch(const std::vector<Probe>& probes) {
  const std::string current = Current();
  // Stays at the largest double when the current server failed or is not in the list, so the first
  // server that answers then clears the delta.
  double currentScore = std::numeric_limits<double>::max();
  const Probe* best = nullptr;
  double bestScore = std::numeric_limits<double>::max();
  for (const Probe& p : probes) {
    double s = score(p);
    if (p.Server == current) currentScore = s;
    // The strict comparison keeps the earlier of two equal servers.
    if (p.OK && (best == nullptr || s < bestScore)) {
      best = &p;
      bestScore = s;
    }
  }
  if (best == nullptr || best->Server == current) return;
  double delta = currentScore - bestScore;
  // A gain of exactly the delta is enough: 100 against 80 switches at the default of 20, 100
  // against 80.1 does not.
  if (delta < cfg_.switchDelta()) return;
  int64_t last = lastSwitch_.load();
  if (last != 0) {
    Time lastAt{std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(last))};
    if (now() - lastAt < cfg_.minSwitch()) return;
  }
  log::Printf("probe: switching {} → {} (Δ{:.0f}ms)", current, best->Server, delta);
  switchTo(best->Server);
}

void Prober::ForceSwitchFrom(const std::string& addr) {
  auto last = lastProbes_.load();
  std::vector<Probe> probes = last ? *last : std::vector<Probe>{};
  const Probe failed{.Server = addr, .LossPct = 100};
  bool matched = false;
  // There is no early exit, so a server listed twice is marked failed in both places and neither
  // entry can be chosen later.
  for (Probe& p : probes) {
    if (p.Server == addr) {
      p = failed;
      matched = true;
    }
  }
  if (!matched) probes.push_back(failed);
  SetLastProbes(probes);

  const Probe* best = nullptr;
  for (const Probe& p : probes) {
    if (p.Server == addr || !p.OK) continue;
    if (best == nullptr || score(p) < score(*best)) best = &p;
  }
  // Neither the delta nor the minimum interval is checked here, since the drained server is going
  // away.
  if (best == nullptr || best->Server == Current()) return;
  log::Printf("probe: force-switch {} → {} (server drain signal)", addr, best->Server);
  switchTo(best->Server);
}

void Prober::switchTo(const std::string& server) {
  // Time and current server are set before the callback starts, so a later cycle already compares
  // against the new server and forced switches also start the minimum interval. The detached task
  // holds copies of the callback and the name and does not touch the prober.
  lastSwitch_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
  store(current_, server);
  if (switchFn_) std::thread([fn = switchFn_, server] { fn(server); }).detach();
}

std::vector<Probe> Prober::LastProbes() const {
  auto p = lastProbes_.load();
  return p ? *p : std::vector<Probe>{};
}

void Prober::SetLastProbes(std::vector<Probe> probes) {
  lastProbes_.store(std::make_shared<const std::vector<Probe>>(std::move(probes)));
}

std::string Prober::Current() const { return load(current_); }

void Prober::UpdateServers(std::vector<std::string> servers) {
  serverList_.store(std::make_shared<const std::vector<std::string>>(std::move(servers)));
}

}  // namespace nv::probe
