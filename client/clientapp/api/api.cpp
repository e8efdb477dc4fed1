/*
 * Answers the application's status requests as JSON and holds the few process-wide values that the
 * site check needs. Each handler factory captures shared pointers or callbacks and returns a
 * function that reads them anew for every request, so a handler registered before a session starts
 * still reports that session later. The start functions bind the address, register the handlers
 * and then serve on a detached thread. The site check is the one handler that limits itself: it
 * refuses while there is no uplink or the kill switch is on, and counts its running calls.
 */
#include "client/clientapp/api/api.h"

#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "client/clientapp/localproxy/listen.h"
#include "client/jsonout/jsonout.h"
#include "client/hostnet/hostnet.h"
#include "client/jsonout/jsonout.h"
#include "client/tunnel/conn.h"
#include "client/tunnel/relay.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/rt/thread_name.h"
#include "common/strings.h"

namespace nv::clientapp {
namespace {

// Guards the uplink interface and the resolvers, while the kill switch is an atomic of its own.
// The values are set by separate calls, so a reader may see a new interface together with the
// previous resolvers.
std::mutex uplinkMu;
std::string uplinkIface;
std::vector<std::string> uplinkResolvers;
std::atomic<bool> killSwitchOn{false};

constexpr char kEmptyUsage[] = R"({"sites":[],"flows":[],"procs":[]})";

// The status defaults to 200, so a refusal has to pass its own code beside the error object.
APIResponse JSONAnswer(std::string body, int status = 200) {
  return {status, "application/json", std::move(body)};
}

// Writes one object as the value of a key the caller has just written. Zero numbers and empty
// texts are left out, so a reader must take a missing "status" as none received; "reached" and
// "ms" are present in every outcome.
void WriteOutcome(jsonout::JsonOut& j, const reach::Outcome& o) {
  j.BeginObject().Key("reached").Bool(o.Reached);
  if (o.Status != 0) j.Key("status").Int(o.Status);
  if (o.Bytes != 0) j.Key("bytes").Int(o.Bytes);
  if (!o.Final.empty()) j.Key("final").String(o.Final);
  if (!o.Blocked.empty()) j.Key("blocked").String(o.Blocked);
  if (!o.Challenge.empty()) j.Key("challenge").String(o.Challenge);
  if (!o.Err.empty()) j.Key("err").String(o.Err);
  j.Key("ms").Int(o.Ms).EndObject();
}


}  // namespace

void SetUplinkIface(std::string iface) {
  std::lock_guard<std::mutex> lock(uplinkMu);
  uplinkIface = std::move(iface);
}
// Returns a copy made under the lock, so the caller can go on using it while a session changes the
// value.
std::string UplinkIface() {
  std::lock_guard<std::mutex> lock(uplinkMu);
  return uplinkIface;
}
void SetUplinkResolvers(std::vector<std::string> servers) {
  std::lock_guard<std::mutex> lock(uplinkMu);
  uplinkResolvers = std::move(servers);
}
std::vector<std::string> UplinkResolvers() {
  std::lock_guard<std::mutex> lock(uplinkMu);
  return uplinkResolvers;
}
void SetKillSwitchOn(bool on) { killSwitchOn.store(on); }
bool KillSwitchOn() { return killSwitchOn.load(); }

// Stores the getters themselves and not their present values: the environment is built once, while
// the uplink and the kill switch change with each session. directLookup likewise fetches the
// resolvers only when it is called.
ReachEnv DefaultReachEnv() {
  ReachEnv env;
  env.uplinkIface = UplinkIface;
  env.killSwitchOn = KillSwitchOn;
  env.pastTunnel = reach::PastTunnel;
  env.tunnel = reach::RoutedDial();
  env.lookup = reach::LookupIPv4;
  env.directLookup = [](const std::string& iface) {
    return reach::ResolversLookup(UplinkResolvers(), iface, reach::LookupIPv4);
  };
  return env;
}

std::string FormatUTCSeconds(int64_t unixNs) {
  int64_t secs = unixNs / 1000000000;
  // Division truncates toward zero, so -1 ns would give second 0. The step back gives -1, which
  // prints as 1969-12-31T23:59:59Z.
  if (unixNs < 0 && unixNs % 1000000000 != 0) secs--;  // floor, so a fraction never rounds up
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string FormatLocalNano(Time t) {
  // Without this case the zero Time would print as an ordinary date around 1970 and look like a
  // real last contact.
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Brings the fraction into 0 to 999999999 for times before the epoch: -1 ns splits into 0 s and
  // -1 ns, and becomes -1 s and 999999999 ns.
  if (frac < 0) frac += 1000000000, secs--;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Pads to nine digits before trimming zeros from the end, so 50000000 ns becomes ".050000000"
  // and then ".05". A fraction of zero is skipped, which guarantees a nonzero digit where the
  // trimming stops.
  if (frac != 0) {
    char f[16];
    snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  // The offset is in seconds east of UTC. The sign is printed apart from the absolute value, so
  // that hours and minutes both divide as positive numbers: -12600 gives "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char z[40];
  long a = off < 0 ? -off : off;
  snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + z;
}

// Keeps the order of the results given, and writes the outcome through the tunnel beside the
// direct one for each host.
std::string ReachResultsJSON(const std::vector<reach::Result>& results) {
  jsonout::JsonOut j;
  j.BeginObject().Key("results").BeginArray();
  for (const auto& r : results) {
    j.BeginObject().Key("host").String(r.Host).Key("verdict").String(r.Verdict);
    j.Key("tunnel");
    WriteOutcome(j, r.Tunnel);
    j.Key("direct");
    WriteOutcome(j, r.Direct);
    j.EndObject();
  }
  j.EndArray().EndObject();
  return j.Take() + "\n";
}

std::string ErrorJSON(const std::string& text) {
  jsonout::JsonOut j;
  j.BeginObject().Key("error").String(text).EndObject();
  return j.Take() + "\n";
}

std::string PeersJSON(std::vector<PeerStatSnapshot> peers) {
  std::sort(peers.begin(), peers.end(),
            [](const auto& a, const auto& b) { return a.PeerIP < b.PeerIP; });
  jsonout::JsonOut j;
  j.BeginArray();
  for (const auto& p : peers) {
    j.BeginObject().Key("peerIP").String(p.PeerIP).Key("via").String(p.Via);
    if (!p.Endpoint.empty()) j.Key("endpoint").String(p.Endpoint);
    j.Key("bytesIn").Uint(p.BytesIn).Key("bytesOut").Uint(p.BytesOut);
    j.Key("lastSeen").String(FormatLocalNano(p.LastSeen)).Key("alive").Bool(p.Alive);
    j.EndObject();
  }
  j.EndArray();
  return j.Take() + "\n";
}

// The pointer must not be null. The fields are read one after another without a common lock, so an
// answer given during a reconnect can mix values from before and after it.
APIHandler StatusHandler(std::shared_ptr<TunnelStatus> status) {
  return [status](const APIRequest&) {
    std::string state = status->State();
    if (state.empty()) state = "connecting";
    jsonout::JsonOut j;
    j.BeginObject().Key("state").String(state).Key("server").String(status->Server());
    j.Key("reconnects").Int(status->Reconnects());
    // Zero stands for no connection time, and the key is then left out.
    if (int64_t at = status->ConnectedAtNs(); at != 0) {
      j.Key("connectedAt").String(FormatUTCSeconds(at));
    }
    // The age is measured on the connection's own clock, the one to use for comparison with its
    // activity time.
    if (auto c = status->Conn()) {
      auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(c->clock().Now() -
                                                                       c->LastActivity());
      j.Key("lastActivityAgo").String(FormatDuration(ago));
    }
    if (auto p = status->Prober()) {
      std::vector<ProbeSample> probes = p->LastProbes();
      if (!probes.empty()) {
        j.Key("probes").BeginArray();
        for (const auto& s : probes) {
          j.BeginObject().Key("server").String(s.Server).Key("rtt_ms").Double(s.RTTMs);
          j.Key("jitter_ms").Double(s.JitterMs).Key("loss_pct").Double(s.LossPct);
          j.Key("ok").Bool(s.OK).EndObject();
        }
        j.EndArray();
      }
    }
    j.EndObject();
    return JSONAnswer(j.Take() + "\n");
  };
}

// Null counters answer zeros. The two totals are loaded separately, so they need not belong to the
// same instant.
APIHandler BandwidthHandler(std::shared_ptr<tunnel::ByteCounters> counters) {
  return [counters](const APIRequest&) {
    int64_t in = counters ? counters->In.load() : 0;
    int64_t out = counters ? counters->Out.load() : 0;
    jsonout::JsonOut j;
    j.BeginObject().Key("bytesIn").Int(in).Key("bytesOut").Int(out).EndObject();
    return JSONAnswer(j.Take() + "\n");
  };
}

APIHandler UsageHandler(std::shared_ptr<hostnet::UsageTracker> tracker) {
  return [tracker](const APIRequest&) {
    return JSONAnswer(tracker ? tracker->JSON() : std::string(kEmptyUsage));
  };
}

// Calls snapshot for each request, so it must not be empty; RegisterHandlers checks that before
// adding the route.
APIHandler PeersHandler(std::function<std::vector<PeerStatSnapshot>()> snapshot) {
  return [snapshot](const APIRequest&) { return JSONAnswer(PeersJSON(snapshot())); };
}

// The counter lives behind a shared pointer because the returned handler may be copied, and all
// copies must count against the same limit. The cheap refusals come before a slot is taken, so
// they cannot use up the limit.
APIHandler handleReach(ReachEnv env) {
  // Calls in progress. Each one dials past the tunnel and holds threads and sockets for up to
  // 12 s, and any local user can make them: a few at a time is all the application needs.
  auto running = std::make_shared<std::atomic<int>>(0);
  return [env, running](const APIRequest& req) {
    std::string iface = env.uplinkIface();
    if (iface.empty() && !env.tunMode) {
      return JSONAnswer(ErrorJSON("not connected: site checks need TUN mode (-mode tun), where "
                                  "the client routes this machine's traffic"),
                        409);
    }
    if (iface.empty()) return JSONAnswer(ErrorJSON("not connected"), 409);
    if (env.killSwitchOn()) return JSONAnswer(ErrorJSON("kill switch is on"), 409);
    // fetch_add returns the count before this call. With a limit of 2, callers that see 0 and 1 go
    // on, and one that sees 2 gives its place back and gets 429.
    if (running->fetch_add(1) >= kMaxReachCalls) {
      running->fetch_sub(1);
      return JSONAnswer(ErrorJSON(fmt::format("busy: {} site checks are already running; try "
                                              "again when one has finished",
                                              kMaxReachCalls)),
                        429);
    }
    // Gives the slot back on every way out from here, the 501 answer included. It is set up after
    // the busy branch, which has already undone its own increment.
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1); }
    } done{*running};
    auto direct = env.pastTunnel(iface);
    if (!direct.ok()) return JSONAnswer(ErrorJSON(direct.error().Message()), 501);
    std::vector<std::string> hosts = SplitCSV(req.QueryValue("hosts"));
    // Uses the request's context when there is one, so that the checks are tied to that request.
    rt::ContextPtr ctx = req.ctx ? req.ctx : rt::Background();
    reach::Lookup directLookup = env.directLookup ? env.directLookup(iface) : env.lookup;
    // The order of the two pairs matters: lookup and dial through the tunnel first, then those
    // past it.
    auto results = reach::CheckAll(ctx, hosts, {env.lookup, env.tunnel}, {directLookup, *direct});
    return JSONAnswer(ReachResultsJSON(results));
  };
}

void RegisterHandlers(APIServer& srv, const APIDeps& deps) {
  // StatusHandler dereferences its pointer without a check, so a missing status is replaced with
  // an empty one here.
  srv.Handle("/status",
             StatusHandler(deps.status ? deps.status : std::make_shared<TunnelStatus>()));
  srv.Handle("/bandwidth", BandwidthHandler(deps.counters));
  srv.Handle("/usage", UsageHandler(deps.tracker));
  srv.Handle("/reach", handleReach(deps.reach));
  if (deps.peers) srv.Handle("/peers", PeersHandler(deps.peers));
}

static std::shared_ptr<APIServer> serveStatusAPI(std::unique_ptr<net::TcpListener> ln,
                                                 APIDeps deps);

std::shared_ptr<APIServer> StartStatusAPI(const std::string& addr, APIDeps deps) {
  auto ln = net::TcpListener::Listen(addr);
  if (!ln.ok()) {
    log::Printf("stats: listen {}: {}", addr, ln.error());
    return nullptr;
  }
  return serveStatusAPI(std::move(*ln), std::move(deps));
}

Result<std::shared_ptr<APIServer>> ListenStatusAPI(std::string_view option,
                                                   const std::string& addr, APIDeps deps) {
  auto ln = net::TcpListener::Listen(addr);
  if (!ln.ok()) return Errorf("{}: listen {}: {}", option, addr, ln.error());
  // The bound address has to be read before the listener is moved into the server on the next
  // line.
  WarnIfNetworkReachable(option, (*ln)->LocalAddr());
  return serveStatusAPI(std::move(*ln), std::move(deps));
}

// Shared by both start functions, which differ in how they treat a failed bind. Handlers are
// registered before the thread starts, so the first request already finds its route.
static std::shared_ptr<APIServer> serveStatusAPI(std::unique_ptr<net::TcpListener> ln,
                                                 APIDeps deps) {
  auto srv = std::make_shared<APIServer>(std::move(ln));
  RegisterHandlers(*srv, deps);
  log::Printf("stats: listening on {}", srv->Addr().address);
  // The thread holds its own reference, so the server outlives a caller that drops the returned
  // pointer. Serve ending with ErrClosed is a normal stop and is not logged.
  std::thread([srv] {
    rt::NameThisThread("nv-api");
    Error e = srv->Serve();
    if (e && !e.Is(ErrClosed)) log::Printf("stats: server stopped: {}", e);
  }).detach();
  return srv;
}

}  // namespace nv::clientapp
