// RunTUN: the attempt loop of TUN mode. One iteration: take a ready spare or wait out the
// backoff, dial, set up, configure the host, relay until the connection ends, and decide how
// long to wait before the next one.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client/auth/exchange.h"
#include "client/clientapp/account/signin_hint.h"
#include "client/clientapp/api/api.h"
#include "client/clientapp/startup/run.h"
#include "client/clientapp/tunmode/report.h"
#include "client/clientapp/tunmode/tun_check.h"
#include "client/clientapp/tunmode/tun_host.h"
#include "client/clientapp/tunmode/tun_migrate.h"
#include "client/clientapp/tunmode/tun_rotate.h"
#include "client/clientapp/tunmode/tun_run.h"
#include "client/clientapp/tunmode/tun_wake.h"
#include "client/clientapp/tunmode/tun_watch.h"
#include "client/tunnel/conn.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/rt/thread_name.h"
#include "platform/netaddr.h"

namespace nv::clientapp {

namespace {

std::string HostPart(const std::string& addr) {
  size_t c = addr.rfind(':');
  if (c == std::string::npos) return "";
  std::string h = addr.substr(0, c);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

Duration WholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d); }

// The loop's view of one run; the host half lives in TUNHost.
class TUNRun {
 public:
  TUNRun(const TUNParams& p, TUNDeps d)
      : p_(p), d_(std::move(d)), clock_(d_.clock ? *d_.clock : rt::SystemClock()) {}
  ~TUNRun() {
    stopMigration();
    stopWatchers();
    stopShutdown_.Fire();
    if (shutdown_.joinable()) shutdown_.join();
  }
  Error Run();

 private:
  enum class Step { kNext, kReturn };
  Step retryPhase(const std::string& server);
  // Whether an outage would take the full-tunnel routes out once it lasts tunFailOpenAfter.
  bool failOpenPending();
  void failOpen();
  void startShutdownTask();
  void startMigration();
  void stopMigration();
  void stopWatchers();
  void startWatchers();
  void onWake(Duration gap, rt::Clock& wall);
  rt::Clock& watchClock() { return d_.watchClock ? *d_.watchClock : rt::SystemClock(); }
  Step session(tunnel::ConnPtr conn, const hostnet::Assignment& a, bool adopted,
               net::StreamConnPtr raw, const std::string& server, Error* out);
  TUNSetup setUp(net::StreamConnPtr raw);
  TUNSetupArgs setupArgs();
  void returnCleanup();

  const TUNParams& p_;
  TUNDeps d_;
  rt::Clock& clock_;
  hostnet::Tun* tun_ = nullptr;
  std::string dev_;
  std::unique_ptr<hostnet::RelayDevice> relayDev_;
  std::unique_ptr<TUNHost> host_;
  rt::Event quit_;
  // quit_ as a context, for the watchers; cancelled with it and when the run returns.
  rt::ContextPtr quitCtx_;
  rt::CancelFunc quitCancel_;
  std::thread dataPath_, wakeTask_, routeTask_;
  // The set-up in progress (raw connection and the wall-clock time it started), so that a wake
  // can drop an attempt made before the sleep.
  std::mutex bringUpMu_;
  net::StreamConnPtr bringUpRaw_;
  Time bringUpAt_{};
  rt::Event stopShutdown_;  // RunTUN is returning: the shutdown task has nothing left to restore
  std::thread shutdown_;
  std::mutex authMu_;
  PendingMigration pendingMig_;
  rt::ContextPtr migrationCtx_;
  rt::CancelFunc cancelMigration_;
  rt::Chan<std::string> requests_{4};
  std::thread migrator_, forwarder_, rotation_;
  std::atomic<bool> rotating_{false}, rotationOff_{false};
  // A signal arrived: the shutdown task restores the host and ends the process; the loop only
  // waits for that (no new attempt, no "connected").
  std::atomic<bool> stopping_{false};
  // The bypass manager routes nothing until the host tells it what the tunnel depends on, and
  // the host learns that (gateway, resolver, tunnel network) from the first session: it is
  // handed over then.
  std::unique_ptr<hostnet::BypassManager> pendingBypass_;
  rt::Chan<kick> wakeKick_{1};
  // The live session's early test of its connection, for the route-change task to prod.
  std::mutex checkMu_;
  std::shared_ptr<TunnelCheck> check_;

  Duration backoff_ = tunReconnectBase;
  int attempt_ = 0;
  Time downSince_{};
  Time restartUntil_{};
  bool failureReported_ = false, routeDescribed_ = false, dialStale_ = false;
  std::vector<std::string> passServers_;  // the list's addresses passed by the kill switch
  std::shared_ptr<rt::Chan<int>> sigs_;   // SIGINT/SIGTERM/SIGHUP, held from the first change
};

Error TUNRun::Run() {
  tun_ = d_.host.tun;
  TunnelStatus& st = *p_.st;
  // A run that loads its own kill switch keeps a leftover one until its rules replace it.
  if (Error e = tun_->RecoverDNS(p_.killSwitchEnabled)) return e;
  auto dev = tun_->Create(p_.tunName);
  if (!dev.ok()) {
    int why = dev.error().Errno();
    std::string hint = why == EPERM || why == EACCES ? " (are you root?)" : "";
    return Error::WithCause("tun create: " + dev.error().Message() + hint, dev.error());
  }
  dev_ = (*dev)->Name();
  relayDev_ = tun_->NewRelayDevice(std::move(*dev));

  auto up = awaitFirstUplink([this] { return tun_->DefaultGateway(); }, firstUplinkRetry,
                             [this](Duration d) { clock_.Sleep(d); });
  tun_->SetDNSPrimaryDevice(up.iface);
  log::Printf("tun: uplink {} via {}", up.iface, up.gateway);
  // What /reach needs: the way past the tunnel, and whether the kill switch would block it.
  SetUplinkIface(up.iface);
  SetKillSwitchOn(p_.killSwitchEnabled);
  // Read before the first session takes DNS over (and after the recovery put back what a
  // crashed run left): these are the uplink's own resolvers.
  SetUplinkResolvers(reach::HostResolvers());
  std::string gw6;
  if (auto up6 = tun_->DefaultGateway6(); up6.ok()) {
    gw6 = up6->gateway;
    log::Printf("tun: uplink6 via {}", gw6);
  }
  std::string serverHost = HostPart(p_.serverVal->Load());

  TUNHost::Config hc{d_.host, &clock_, dev_, serverHost, p_.killSwitchEnabled};
  host_ = std::make_unique<TUNHost>(hc);
  host_->SetUplink(up.gateway, up.iface, gw6);
  // From here on the host changes: a signal is held for the shutdown task instead of ending
  // the process with the kill switch loaded. (Not earlier: the uplink wait may last.)
  sigs_ = d_.signals ? d_.signals : ShutdownSignals();
  if (p_.killSwitchEnabled) {
    // The other servers of the list pass too: the prober may switch to one before the first
    // session. Names stay out: resolving them would need the DNS that the block stops.
    for (const auto& s : p_.servers) {
      if (platform::ParseIP(HostPart(s))) passServers_.push_back(HostPart(s));
    }
    if (!passServers_.empty()) tun_->SetDirectPass("servers", passServers_);
    if (Error e = host_->EnableKillSwitchAtStart()) {
      returnCleanup();
      return Error::Wrap("tun", e);
    }
  }
  if (d_.host.bypass) {
    pendingBypass_ = d_.host.bypass->Start(p_.bypassDomains, up.gateway, up.iface);
    if (pendingBypass_ && p_.tracker) {
      p_.tracker->OnName([m = pendingBypass_.get()](const std::string& n,
                                                   const std::vector<std::string>& ips) {
        m->Learn(n, ips);
      });
    }
  }
  // Peers' direct paths run beside the tunnel; with the kill switch on they need pass rules:
  // the peer socket's port at once (members' hellos come in there), each live endpoint as the
  // members prove theirs.
  if (p_.peers) {
    int port = p_.peers->LocalPort();
    tun_->SetPeerPass(port, {});
    p_.peers->OnDirect([tun = tun_, port](const std::vector<std::string>& endpoints) {
      tun->SetPeerPass(port, endpoints);
    });
  }
  std::tie(quitCtx_, quitCancel_) = rt::WithCancel(rt::Background());
  startShutdownTask();
  startMigration();
  startWatchers();
  // The data-path watch and the wake and route-change tasks attach here; until they exist no
  // kick arrives.
  if (d_.started) d_.started();

  Error result;
  for (;;) {
    if (stopping_.load()) rt::WaitAny({&quit_});
    if (quit_.Fired()) break;
    if (st.TakeReset()) host_->DeadPathRebuild();
    std::string server = p_.serverVal->Load();

    tunnel::ConnPtr conn;
    hostnet::Assignment a;
    bool adopted = false;
    net::StreamConnPtr raw;
    if (auto mig = pendingMig_.exchange(nullptr)) {
      if (mig->server == server) {
        conn = mig->conn;
        a = mig->assignment;
        adopted = true;
        if (rotating_.load() && !host_->lastCIDR().empty() && a.CIDR != host_->lastCIDR()) {
          log::Printf("tun: rotation moved the address {} → {} — rotation off for this run",
                      host_->lastCIDR(), a.CIDR);
          rotationOff_.store(true);
        }
      } else {
        mig->conn->closeWith(Error());
      }
    }
    if (!adopted) {
      if (attempt_ > 0 && retryPhase(server) == Step::kReturn) break;
      if (waitOutDarkWake(quitCtx_, clock_,
                          d_.runner ? *d_.runner : platform::DefaultRunner())) {
        break;
      }
      bool cacheFirst = host_->routesInstalled() && host_->fullTunnelRoutes();
      ++attempt_;
      st.SetState("connecting");
      if (d_.setCacheFirst) d_.setCacheFirst(cacheFirst);
      host_->RouteToServer(HostPart(server));
      auto dialled = d_.dial(server);
      if (!dialled.ok() && stopping_.load()) continue;
      if (!dialled.ok()) {
        const Error& err = dialled.error();
        log::Printf("tun: dial: {}", WithSignInHint(err, "dial", server));
        dialStale_ = isStaleRouteError(err);
        if (!routeDescribed_ && dialStale_) {
          std::string ip = dialTargetIP(err);
          if (!ip.empty()) {
            log::Printf("tun: route to {}: {}", ip, tun_->DescribeRoute(ip));
            routeDescribed_ = true;
          }
        }
        if (!failureReported_) {
          st.RecordEvent("dial_failed", server + ": " + err.Message());
          failureReported_ = true;
        }
        continue;
      }
      raw = *dialled;
      {
        std::lock_guard<std::mutex> l(bringUpMu_);
        bringUpRaw_ = raw;
        bringUpAt_ = wallClock(watchClock());
        if (stopping_.load()) raw->Close();
      }
      SignInWatch watch(raw, server);
      TUNSetup s = setUp(raw);
      if (!s.err) watch.Succeeded();
      {
        std::lock_guard<std::mutex> l(bringUpMu_);
        bringUpRaw_ = nullptr;
      }
      if (s.err && stopping_.load()) continue;
      if (s.err) {
        bool fatal = d_.isFatalAuth ? d_.isFatalAuth(s.err)
                                    : (auth::IsFatalAuthError(s.err) || auth::IsDeviceRevoked(s.err));
        // A refusal that ends the run is said once, by the entry's fatal line ("tun: %v").
        if (!fatal) {
          log::Printf("tun: {}", s.stage == "auth" ? WithSignInHint(s.err, "auth", server)
                                                   : s.err.Message());
        }
        if (fatal) {
          st.RecordEvent("auth_rejected", s.err.Message());
          st.FlushEvents(tunAuthFlushTimeout);
          result = Error::Wrap("tun", s.err);
          break;
        }
        if (!failureReported_ && s.stage == "auth") {
          if (signInNetworkFailure(s.err)) {
            st.RecordEvent("dial_failed", "sign-in: " + s.err.Message());
          } else {
            st.RecordEvent("auth_rejected", s.err.Message());
          }
          failureReported_ = true;
        }
        continue;
      }
      conn = s.conn;
      a = s.assignment;
    }
    Error fatal;
    if (session(conn, a, adopted, raw, server, &fatal) == Step::kReturn) {
      result = fatal;
      break;
    }
  }
  returnCleanup();
  return result;
}

TUNSetup TUNRun::setUp(net::StreamConnPtr raw) {
  if (d_.establish) return d_.establish(raw);
  return establishPrimaryTUN(std::move(raw), setupArgs());
}

TUNSetupArgs TUNRun::setupArgs() {
  TUNSetupArgs a;
  a.key = p_.key;
  a.ob = p_.ob;
  a.store = p_.store.get();
  a.devKey = p_.devKey.get();
  a.networkID = p_.networkID;
  a.replayProtect = p_.replayProtect;
  a.blockTrackers = p_.blockTrackers;
  a.authMu = &authMu_;
  a.tun = tun_;
  a.clock = &clock_;
  return a;
}

TUNRun::Step TUNRun::retryPhase(const std::string& server) {
  TunnelStatus& st = *p_.st;
  st.SetState("reconnecting");
  host_->ReconnectDNSReset();
  if (downSince_ == Time{}) {
    downSince_ = clock_.Now();
    if (!st.TakeWakeDrop()) st.AddReconnect();
  }
  host_->MaybeRefreshUplink(&dialStale_);
  if (failOpenPending() && clock_.Now() - downSince_ > tunFailOpenAfter) failOpen();
  bool inRestart = clock_.Now() < restartUntil_;
  Duration delay = inRestart ? restartRetry : backoff_;
  log::Printf("tun: reconnect attempt {} in {}…", attempt_, FormatDuration(delay));
  auto timer = clock_.NewTimer(delay);
  // The doubling back-off would otherwise leave the routes in place up to a whole wait past the
  // promised time (62 s): the outage's deadline wakes the wait on its own.
  rt::TimerPtr due;
  if (failOpenPending()) {
    Duration left = downSince_ + tunFailOpenAfter - clock_.Now();
    if (left < delay) due = clock_.NewTimer(left);
  }
  int w;
  for (;;) {
    if (due) {
      w = rt::WaitAny({timer.get(), &wakeKick_.RecvReady(), &quit_, due.get()});
    } else {
      w = rt::WaitAny({timer.get(), &wakeKick_.RecvReady(), &quit_});
    }
    if (due && due->Fired()) {
      due.reset();
      if (!quit_.Fired() && failOpenPending()) failOpen();
      if (w == 3) continue;
    }
    break;
  }
  timer->Stop();
  if (due) due->Stop();
  if (w == 2 || quit_.Fired()) return Step::kReturn;
  if (w == 0) {
    if (!inRestart) backoff_ = std::min(2 * backoff_, tunReconnectMax);
    return Step::kNext;
  }
  auto k = wakeKick_.TryRecv();
  if (!k) return Step::kNext;
  if (*k != kickRoutes) backoff_ = tunReconnectBase;
  bool upl = waitForUplink([this] { return tun_->DefaultGateway(); }, quit_, wakeUplinkWait,
                           clock_);
  if (upl) {
    log::Printf("tun: retrying now ({})", KickString(*k));
  } else {
    log::Printf("tun: {} but no uplink yet after {} — retrying anyway", KickString(*k),
                FormatDuration(wakeUplinkWait));
  }
  if (host_->routesInstalled()) host_->UplinkRefresh(KickString(*k));
  return quit_.Fired() ? Step::kReturn : Step::kNext;
}

bool TUNRun::failOpenPending() {
  return host_->routesInstalled() && host_->fullTunnelRoutes() && !p_.killSwitchEnabled;
}

void TUNRun::failOpen() {
  std::string d = FormatDuration(WholeSeconds(clock_.Now() - downSince_));
  log::Printf(
      "tun: no tunnel for {} — restoring direct internet while we keep retrying (traffic is "
      "NOT tunnelled until it reconnects)",
      d);
  p_.st->RecordEvent("fail_open", "down " + d);
  host_->FailOpen();
}

TUNRun::Step TUNRun::session(tunnel::ConnPtr conn, const hostnet::Assignment& a, bool adopted,
                             net::StreamConnPtr raw, const std::string& server, Error* out) {
  TunnelStatus& st = *p_.st;
  if (Error e = conn->SetReadIdleTimeout(tunReadIdleTimeout)) {
    conn->closeWith(Error());
    log::Printf("tun: idle timeout: {}", e.Message());
    return Step::kNext;
  }
  Error fatal;
  switch (host_->SessionSetup(a, adopted, *conn, &fatal)) {
    case TUNHost::SetupResult::kOK:
      if (stopping_.load()) {
        conn->closeWith(Error());
        return Step::kNext;
      }
      break;
    case TUNHost::SetupResult::kGiveUp:
      return Step::kNext;
    case TUNHost::SetupResult::kFatal:
      *out = fatal;
      return Step::kReturn;
  }
  if (pendingBypass_) host_->SetBypass(std::move(pendingBypass_));
  // Routes that were (re)installed just now cover only the start-up server.
  host_->RouteToServer(HostPart(server));
  if (p_.peers) p_.peers->Assigned(a.CIDR);
  if (adopted) {
    if (!a.Gateway.empty()) {
      log::Printf("tun: seamless migration → {} gw={} via {}", a.CIDR, a.Gateway, server);
    } else {
      log::Printf("tun: seamless migration → {} via {}", a.CIDR, server);
    }
  } else if (!a.Gateway.empty()) {
    log::Printf("tun: connected — {} gw={} via {} (attempt {})", a.CIDR, a.Gateway, server,
                attempt_);
  } else {
    log::Printf("tun: connected — {} via {} (attempt {})", a.CIDR, server, attempt_);
  }
  st.SetState("connected");
  st.SetConnectedAt(clock_.Now());
  st.SetGateway(a.Gateway);
  st.ResetReportFailures();
  st.RecordEvent("connected", adopted ? "migrated to " + server
                                      : server + " attempt " + std::to_string(attempt_));
  dialStale_ = false;
  if (d_.setCacheFirst) d_.setCacheFirst(false);
  st.ClearWakeDrop();
  st.SetConn(conn);
  if (!a.Gateway.empty() && st.Prober()) {
    std::string u = ReportURLViaGateway(st.ReportURL(), a.Gateway);
    if (!u.empty()) {
      st.SetGatewayReportURL(u);
      log::Printf("probe: report → {}", u);
      std::thread([s = p_.st] { s->KickProbe(); }).detach();
    }
  }
  if (p_.tracker && !a.DNSAddr.empty()) {
    p_.tracker->SetDNSServers({platform::ParseIP(a.DNSAddr) ? a.DNSAddr : HostPart(a.DNSAddr)});
  }
  host_->StartSessionTasks(server);
  auto check = std::make_shared<TunnelCheck>(conn, nullptr);
  {
    std::lock_guard<std::mutex> l(checkMu_);
    check_ = check;
  }
  hostnet::RelayEnd end = tun_->RelayWithPeers(*relayDev_, *conn, p_.peers.get(), p_.counters.get(),
                                               p_.tracker.get());
  {
    std::lock_guard<std::mutex> l(checkMu_);
    check_.reset();
  }
  check.reset();
  host_->StopSessionTasks();
  st.SetConn(nullptr);
  st.SetGateway("");
  conn->closeWith(Error());
  if (raw) raw->Close();

  Time restartUntil{};
  switch (end) {
    case hostnet::RelayEnd::kMigrate:
      if (st.Prober()) {
        log::Printf("tun: server drain signal received — migrating from {}", server);
        st.ForceSwitchFrom(server);
      } else {
        // Without a prober nothing picks another server: the loop reconnects cold.
        log::Print("tun: server drain signal — no probe running, cold reconnect");
      }
      break;
    case hostnet::RelayEnd::kRestart:
      log::Printf("tun: server {} is restarting — reconnecting every {} for up to {}", server,
                  FormatDuration(restartRetry), FormatDuration(restartWindow));
      restartUntil = clock_.Now() + restartWindow;
      st.RecordEvent("tunnel_lost", "server restart");
      break;
    default:
      // A rotation closed this connection: its spare is about to be adopted.
      if (rotating_.load() && awaitRotation(pendingMig_, clock_)) break;
      if (adopted) {
        log::Print("tun: migration relay ended");
      } else {
        log::Print("tun: tunnel lost, reconnecting…");
        st.RecordEvent("tunnel_lost", "");
      }
  }
  backoff_ = tunReconnectBase;
  downSince_ = Time{};
  host_->markRoutesInstalled();
  failureReported_ = routeDescribed_ = false;
  restartUntil_ = restartUntil;
  return Step::kNext;
}

void TUNRun::startShutdownTask() {
  auto sigs = sigs_;
  shutdown_ = std::thread([this, sigs] {
    rt::NameThisThread("nv-tun-shutdown");
    if (rt::WaitAny({&sigs->RecvReady(), &stopShutdown_}) == 1) return;
    if (!sigs->TryRecv()) return;
    // The set-up steps check these after each wait: set them before the line that says the
    // shutdown has begun, so no step that follows the line installs anything.
    stopping_ = true;
    host_->Abandon();
    log::Print("tun: shutting down, restoring DNS and routes…");
    {
      std::lock_guard<std::mutex> l(bringUpMu_);
      if (bringUpRaw_) bringUpRaw_->Close();
    }
    host_->ShutdownRestore();
    quit_.Fire();
    quitCancel_();
    if (d_.exit) {
      d_.exit(0);
    } else {
      std::fflush(nullptr);
      // Other tasks are still running: skip static destructors that they may be using.
      ::_exit(0);
    }
  });
}

void TUNRun::startMigration() {
  std::tie(migrationCtx_, cancelMigration_) = rt::WithCancel(rt::Background());
  if (auto in = p_.migrateCh) {
    forwarder_ = std::thread([this, in] {
      rt::NameThisThread("nv-tun-switch");
      for (;;) {
        if (rt::WaitAny({&in->RecvReady(), &migrationCtx_->Done()}) == 1) return;
        auto server = in->TryRecv();
        if (!server) {
          if (in->Closed()) return;
          continue;
        }
        // A prober switch replaces whatever rotation asked for.
        rotating_.store(false);
        if (!requests_.Send(*server, migrationCtx_)) return;
      }
    });
  }
  if (p_.rotate && p_.counters) {
    log::Printf("tun: connection rotation on ({}–{} or {} MB–{} MB per connection)",
                FormatDuration(rotateMinAge), FormatDuration(rotateMaxAge), rotateMinBytes >> 20,
                rotateMaxBytes >> 20);
    rotation_ = std::thread([this] {
      rt::NameThisThread("nv-tun-rotate");
      runRotation(migrationCtx_, *p_.st, *p_.counters, [this] { return p_.serverVal->Load(); },
                  requests_, rotating_, rotationOff_, clock_);
    });
  }
  PrepareMigration prepare = d_.prepare;
  if (!prepare) {
    prepare = [this](const rt::ContextPtr& ctx, const std::string& server) {
      return prepareTUNMigration(ctx, server, d_.dial, setupArgs());
    };
  }
  migrator_ = std::thread([this, prepare] {
    rt::NameThisThread("nv-tun-migrate");
    runTUNMigrator(migrationCtx_, requests_, pendingMig_, *p_.st,
                   [this, prepare](const rt::ContextPtr& ctx, const std::string& server) {
                     // The spare's dial must not go into the tunnel it is to replace.
                     host_->RouteToServer(HostPart(server));
                     return prepare(ctx, server);
                   });
  });
}

void TUNRun::stopMigration() {
  if (cancelMigration_) cancelMigration_();
  if (migrator_.joinable()) migrator_.join();
  if (forwarder_.joinable()) forwarder_.join();
  if (rotation_.joinable()) rotation_.join();
}

void TUNRun::startWatchers() {
  dataPath_ = std::thread([this] {
    rt::NameThisThread("nv-tun-datapath");
    watchDataPath(quitCtx_, p_.st.get(), tunStallCheck, watchClock());
  });
  wakeTask_ = std::thread([this] {
    rt::NameThisThread("nv-tun-wake");
    WakeWatch detectors;
    WakeChanPtr wakes;
    if (d_.wakes) {
      wakes = d_.wakes(quitCtx_);
    } else {
      detectors = watchWake(quitCtx_, watchClock());
      wakes = detectors.ch();
    }
    if (!wakes) return;
    while (auto gap = wakes->Recv(quitCtx_)) onWake(*gap, watchClock());
  });
  if (d_.host.netwatch) {
    host_->SetRouteNotices(true);
    routeTask_ = std::thread([this] {
      rt::NameThisThread("nv-tun-routes");
      auto changes = d_.host.netwatch->Changes(quitCtx_);
      routeRetryGate gate;
      while (changes->Recv(quitCtx_)) {
        host_->RoutesChanged();
        if (p_.st->Conn()) {
          // A live tunnel has its route repair (told just now); but a change that took the
          // address or the link its connection uses has most likely killed it: that is tested
          // at once.
          std::shared_ptr<TunnelCheck> check;
          {
            std::lock_guard<std::mutex> l(checkMu_);
            check = check_;
          }
          // The uplink this gate knows is the one that just went: the first change once no
          // tunnel is up (the path back) must be a retry at once, with the routes refreshed.
          if (check && check->PathChanged()) gate = routeRetryGate{};
          continue;
        }
        std::string gw, iface;
        if (auto up = tun_->DefaultGateway(); up.ok()) {
          gw = up->gateway;
          iface = up->iface;
        }
        if (gate.allow(wallClock(watchClock()), gw, iface) && wakeKick_.TrySend(kickRoutes)) {
          log::Print("tun: routing table changed");
        }
      }
    });
  }
}

void TUNRun::onWake(Duration gap, rt::Clock& wall) {
  TunnelStatus& st = *p_.st;
  std::string d = FormatDuration(WholeSeconds(gap));
  log::Printf("tun: system resumed after {} suspended — re-checking tunnel", d);
  st.RecordEvent("resume", "suspended " + d);
  if (auto conn = st.Conn()) {
    if (!connPredatesSleep(st.ConnectedAtNs(), wallClock(wall), gap)) {
      log::Print("tun: tunnel already re-established after the wake — keeping it");
      return;
    }
    // The outage this causes is the sleep's, not a reconnect of its own.
    st.SetWakeDrop();
    conn->closeWith(Error());
  } else {
    std::lock_guard<std::mutex> l(bringUpMu_);
    if (bringUpRaw_ && bringUpAt_ <= wallClock(wall) - gap) {
      log::Print("tun: dropping the connection attempt from before the sleep");
      bringUpRaw_->Close();
    }
  }
  (void)wakeKick_.TrySend(kickResume);
}

void TUNRun::stopWatchers() {
  if (quitCancel_) quitCancel_();
  for (auto* t : {&dataPath_, &wakeTask_, &routeTask_}) {
    if (t->joinable()) t->join();
  }
}

void TUNRun::returnCleanup() {
  if (pendingBypass_) {  // no session came up: nothing was routed, only its task stops
    if (p_.tracker) p_.tracker->OnName(nullptr);
    pendingBypass_->Stop();
    pendingBypass_.reset();
  }
  SetUplinkIface("");
  SetKillSwitchOn(false);
  SetUplinkResolvers({});
  stopMigration();
  stopWatchers();
  if (p_.peers) {
    p_.peers->OnDirect(nullptr);
    tun_->SetPeerPass(0, {});
  }
  if (!passServers_.empty()) tun_->SetDirectPass("servers", {});
  if (host_->KillSwitchLoaded()) {
    SetFatalNote(
        "tun: kill switch stays on — all traffic stays blocked until nv-client runs again; "
        "`sudo nv-client -mode tun` lifts it");
  }
  host_->ReturnCleanup();
  if (relayDev_) (void)relayDev_->Close();
  stopShutdown_.Fire();
  if (shutdown_.joinable()) shutdown_.join();
}

}  // namespace

Error RunTUN(const TUNParams& p, TUNDeps deps) {
  TUNRun run(p, std::move(deps));
  return run.Run();
}

}  // namespace nv::clientapp
