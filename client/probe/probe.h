// The server prober: measures every listed tunnel server by timing TCP connects, moves the
// session to a clearly better one through the switch callback, and sends the fleet reports that
// double as the session's health check (data path through the tunnel, internet past the server).
//
// Threading: one Prober per process, shared by its Run task, the session loop's KickProbe tasks,
// report tasks (one per cycle, plus FlushEvents) and the loopback API. Everything cycles share is
// an atomic cell of its own; only the event queue has a lock. Two overlapping cycles may each
// decide to switch; the switch callback always runs in a task of its own and is never waited
// for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/probe/events.h"
#include "client/probe/http.h"
#include "common/error.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"
#include "common/rt/sync.h"

namespace nv::probe {

using namespace std::chrono_literals;

inline constexpr Duration defaultInterval = 30s;
inline constexpr double defaultSwitchDelta = 20;
inline constexpr Duration defaultMinSwitch = 60s;
inline constexpr Duration defaultTimeout = 2000ms;
inline constexpr Duration reportHTTPTimeout = 5s;
inline constexpr Duration internetDialTimeout = 4s;
inline constexpr int64_t internetDownAfter = 2;
inline constexpr size_t publicIPMaxBytes = 64;

// Public DNS resolvers of three operators, at the HTTPS port; reached past the tunnel server when
// the internet beyond it works.
inline const std::vector<std::string>& defaultInternetTargets() {
  static const auto* t = new std::vector<std::string>{"1.1.1.1:443", "8.8.8.8:443", "9.9.9.9:443"};
  return *t;
}
inline constexpr char defaultPublicIPURL[] = "https://api.ipify.org?format=text";

// What the in-band sender returns while no tunnel connection is live.
extern const Error& ErrNoTunnel;  // "no tunnel"

// Filled by the start-up; a value <= 0 (or empty, for the last two) means the default, applied
// at each use and never written back.
struct Config {
  std::vector<std::string> Servers;
  int64_t IntervalSec = 0;
  double SwitchDelta = 0;
  int64_t MinSwitchSec = 0;
  int64_t TimeoutMs = 0;
  std::string ReportURL;
  std::string ClientID;
  std::string Platform;
  std::string AppVersion;
  std::string DeviceName;
  // Where the internet check dials ("host:port", in order) and the what-is-my-IP service.
  std::vector<std::string> InternetTargets;
  std::string PublicIPURL;

  Duration interval() const;
  double switchDelta() const;
  Duration minSwitch() const;
  Duration timeout() const;
  const std::vector<std::string>& internetTargets() const;
  std::string publicIPURL() const;
};

// One measurement of one server.
struct Probe {
  std::string Server;
  double RTTMs = 0;
  double JitterMs = 0;
  double LossPct = 0;
  bool OK = false;
  bool operator==(const Probe&) const = default;
};

// RTTMs + 3 x JitterMs when OK, else the largest finite double. Lower is better.
double score(const Probe& p);

// Times one TCP connect to addr, closed at once: the time from before the connect to after the
// close, or nullopt when the connect failed.
using ConnectFn = std::function<std::optional<Duration>(const std::string& addr, Duration timeout)>;
std::optional<Duration> tcpConnect(const std::string& addr, Duration timeout);

// Two connects one after the other, folded into one measurement.
Probe tcpProbe(const std::string& addr, Duration timeout, const ConnectFn& connect = tcpConnect);

// The first server that accepts a TCP connect within timeout, tried one at a time; the first of
// the list when none does; "" for an empty list.
std::string FirstAvailable(const std::vector<std::string>& servers, Duration timeout,
                           const ConnectFn& connect = tcpConnect);

// Seams for tests; production leaves every field empty.
struct Deps {
  rt::Clock* clock = nullptr;  // must outlive the prober's tasks; null: the system clock
  ConnectFn connect;           // the measurement's connect; empty: tcpConnect
  // The internet check's dial; empty: a TCP connect with a 4 s limit, closed at once.
  std::function<Error(const std::string& addr)> dialInternet;
  Duration httpTimeout{0};  // per request; 0: 5 s
};

class Prober : public std::enable_shared_from_this<Prober> {
 public:
  using SwitchFn = std::function<void(const std::string& server)>;
  using FrameSender = std::function<Error(std::span<const uint8_t> body)>;

  // Null when cfg.Servers is empty.
  static std::shared_ptr<Prober> New(Config cfg, SwitchFn switchFn, Deps deps = {});

  // Measures every interval (the first cycle one interval after the start) until ctx ends.
  void Run(const rt::ContextPtr& ctx);
  // One measurement cycle in the caller's task.
  void Kick() { tick(); }
  void tick();

  std::vector<Probe> LastProbes() const;
  // Replaces the stored measurements (what a cycle does before it decides to switch).
  void SetLastProbes(std::vector<Probe> probes);
  std::string Current() const;
  // A newer list from discovery, measured from the next cycle on.
  void UpdateServers(std::vector<std::string> servers);
  // The server announced a drain: mark it failed and move to the best other server at once.
  void ForceSwitchFrom(const std::string& addr);

  // Reports and the event queue.
  void RecordEvent(const std::string& kind, const std::string& note);
  // True at once when nothing is queued or there is no way to report; else true when a report
  // of the last measurements finishes within timeout (it goes on past the timeout).
  bool FlushEvents(Duration timeout);
  void SetFrameSender(FrameSender send);
  // Non-empty url: it becomes the report URL and the reports count as going via the gateway.
  void SetGatewayReportURL(const std::string& url);
  std::string ReportURL() const { return currentReportURL(); }
  std::string currentReportURL() const;
  int64_t ConsecutiveReportFailures() const { return reportFails_.load(); }
  void ResetReportFailures() { reportFails_.store(0); }
  bool InternetDown() const { return internetDown_.load(); }
  size_t PendingEvents() const { return events_.Pending(); }
  size_t DroppedEvents() const { return events_.Dropped(); }

  // The steps of a cycle and of a report, reachable for tests.
  std::vector<Probe> measure();
  void maybeSwitch(const std::vector<Probe>& probes);
  bool reports() const;
  void report(const std::vector<Probe>& probes);
  bool checkDataPath();
  void checkInternet();
  std::string PublicIP() const;
  // Blocks until every report task started so far has ended (tests; shutdown).
  void WaitReports() { reportTasks_.Wait(); }

  Prober(Config cfg, SwitchFn switchFn, Deps deps);

 private:
  Time now() const { return clock_->Now(); }
  void startReport(std::vector<Probe> probes, std::shared_ptr<rt::Event> done = nullptr);
  void switchTo(const std::string& server);
  void lookupPublicIP();
  // The POST path of report; takes ownership of the events to restore on failure.
  void postReport(const std::string& body, std::vector<Event>& events);

  using Text = std::shared_ptr<const std::string>;
  static std::string load(const std::atomic<Text>& a);
  static void store(std::atomic<Text>& a, std::string s);

  const Config cfg_;
  rt::Clock* clock_;
  ConnectFn connect_;
  std::function<Error(const std::string&)> dialInternet_;
  HTTPClient http_;
  SwitchFn switchFn_;

  std::atomic<std::shared_ptr<const std::vector<std::string>>> serverList_;
  std::atomic<std::shared_ptr<const std::vector<Probe>>> lastProbes_;
  std::atomic<Text> current_;
  std::atomic<int64_t> lastSwitch_{0};  // Unix nanoseconds; 0 = never
  std::atomic<Text> publicIP_;
  std::atomic<Text> reportURL_;
  std::atomic<bool> viaGateway_{false};
  eventQueue events_;
  std::atomic<int64_t> reportFails_{0};
  std::atomic<int64_t> internetFails_{0};
  std::atomic<bool> internetDown_{false};
  std::atomic<std::shared_ptr<const FrameSender>> sendFrame_;
  rt::WaitGroup reportTasks_;
};

}  // namespace nv::probe
