// The features of this build: each package the start-up drives is connected here once it is part
// of the build. A feature left out makes its step fail with "... is not available in this build".
#include "client/clientapp/startup/wiring.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "client/auth/devicekey.h"
#include "client/auth/handover.h"
#include "client/clientapp/account/identity.h"
#include "client/clientapp/account/join.h"
#include "client/clientapp/account/login.h"
#include "client/clientapp/account/login_google.h"
#include "client/clientapp/account/signin.h"
#include "client/clientapp/account/signin_hint.h"
#include "client/clientapp/account/tokenfiles.h"
#include "client/clientapp/api/api.h"
#include "client/clientapp/localproxy/forward.h"
#include "client/clientapp/localproxy/socks.h"
#include "client/clientapp/localproxy/udp_forward.h"
#include "client/clientapp/mesh/extra.h"
#include "client/clientapp/mesh/peers.h"
#include "client/clientapp/startup/bootstrap.h"
#include "client/clientapp/startup/discovery.h"
#include "client/clientapp/tunmode/tap.h"
#include "client/clientapp/tunmode/tun_hostnet.h"
#include "client/clientapp/tunmode/tun_run.h"
#include "client/clientapp/tunmode/tun_wire.h"
#include "client/clientapp/tunmode/usage_hostnet.h"
#include "client/dns/system.h"
#include "client/dnscache/resolve.h"
#include "client/obfs/obfs.h"
#include "client/probe/probe.h"
#include "client/tls13/reality.h"
#include "client/tlsconf/certgen.h"
#include "client/transport/mux_transport.h"
#include "client/transport/new.h"
#include "client/transport/reality.h"
#include "client/transport/ws_h2_fingerprint.h"
#include "client/tun/host.h"
#include "common/rt/chan.h"
#include "common/rt/thread_name.h"
#include "platform/runner.h"

namespace nv::clientapp {
namespace {

// The exit-node service of the client's platform refuses both operations.
const Error& ExitNodeNotSupported() {
  static const Error& e = Error::Sentinel("exit-node: not supported on this platform");
  return e;
}

class WiredTransports final : public Transports {
 public:
  Result<std::vector<std::string>> ParsePins(const std::string& text) override {
    return tlsconf::ParsePins(text);
  }
  std::shared_ptr<TLSHandle> TLSClient(bool skipVerify) override {
    auto h = std::make_shared<WiredTLS>();
    h->settings = tlsconf::Client(skipVerify);
    return h;
  }
  Error AddClientCert(TLSHandle& h, const std::string& cert, const std::string& key) override {
    // Read as hand-over files: as root, the private key must not be one of another account's
    // reached through a link the user planted.
    constexpr size_t kMaxPEM = 1 << 20;
    auto certPEM = auth::ReadHandOverFile(cert, kMaxPEM);
    if (!certPEM.ok()) return certPEM.error();
    auto keyPEM = auth::ReadHandOverFile(key, kMaxPEM);
    if (!keyPEM.ok()) return keyPEM.error();
    auto pair = tlsconf::X509KeyPair(*certPEM, *keyPEM);
    OPENSSL_cleanse(keyPEM->data(), keyPEM->size());
    if (!pair.ok()) return pair.error();
    static_cast<WiredTLS&>(h).settings.certificates.push_back(std::move(*pair));
    return {};
  }
  void AddServerPins(TLSHandle& h, const std::vector<std::string>& pins) override {
    tlsconf::AddServerPins(static_cast<WiredTLS&>(h).settings, pins);
  }
  Result<std::shared_ptr<TransportHandle>> NewTransport(const std::string& name,
                                                        std::shared_ptr<TLSHandle> tls,
                                                        const std::string& wsPath) override {
    std::optional<tlsconf::Settings> cfg;
    if (tls) cfg = static_cast<WiredTLS&>(*tls).settings;
    auto t = transport::New(name, cfg, {wsPath});
    if (!t.ok()) return t.error();
    return std::shared_ptr<TransportHandle>(std::make_shared<WiredTransport>(std::move(*t)));
  }
  std::shared_ptr<TransportHandle> Mux(std::shared_ptr<TransportHandle> t) override {
    auto inner = static_cast<WiredTransport&>(*t).tr;
    return std::make_shared<WiredTransport>(std::make_shared<transport::Mux>(std::move(inner)));
  }
  Result<ObfuscatorRef> NewObfuscator(const std::string& name) override {
    auto ob = obfs::New(name);
    if (!ob.ok()) return ob.error();
    return ObfuscatorRef(std::move(*ob));
  }
};

// REALITY and the browser-fingerprinted TLS of ws and http2: neither takes TLS settings.
class WiredOwnTLS final : public OwnTLS {
 public:
  Result<std::vector<uint8_t>> ParseRealityKey(const std::string& text) override {
    auto k = tls13::ParseRealityKey(text);
    if (!k.ok()) return k.error();
    return std::vector<uint8_t>(k->begin(), k->end());
  }
  Result<std::vector<uint8_t>> ParseRealityShortID(const std::string& text) override {
    auto id = tls13::ParseRealityShortID(text);
    if (!id.ok()) return id.error();
    return std::vector<uint8_t>(id->begin(), id->end());
  }
  Result<std::shared_ptr<TransportHandle>> NewRealityClient(
      const std::vector<uint8_t>& pub, const std::vector<uint8_t>& shortID,
      const std::string& serverName, const std::string& fingerprint) override {
    // ParseRealityShortID always gives 8 bytes; a shorter id is zero-filled all the same.
    std::array<uint8_t, 8> id{};
    std::copy_n(shortID.begin(), std::min(shortID.size(), id.size()), id.begin());
    auto t = transport::NewRealityClient(pub, id, serverName, fingerprint);
    return std::shared_ptr<TransportHandle>(std::make_shared<WiredTransport>(std::move(t)));
  }
  Result<std::pair<std::shared_ptr<TransportHandle>, std::string>> NewWithFingerprint(
      const std::string& name, const std::string& profile) override {
    auto t = transport::NewWithFingerprint(name, profile);
    if (!t.ok()) return t.error();
    return std::pair{
        std::shared_ptr<TransportHandle>(std::make_shared<WiredTransport>(std::move(t->first))),
        std::move(t->second)};
  }
};

class WiredAccount final : public Account {
 public:
  void SetTokenOutPath(const std::string& p) override { clientapp::SetTokenOutPath(p); }
  void SetKeyFirst(bool on) override { clientapp::SetKeyFirst(on); }
  void SetIdentityKey(const PrivateKey& k) override { clientapp::SetIdentityKey(k); }
  Result<PrivateKey> LoadOrGenerateKey(const std::string& path) override {
    return auth::LoadOrGenerateKey(path);
  }
  std::string PubKeyHex(const PrivateKey& k) override { return auth::PubKeyHex(k); }
  std::string DeviceAddress(const std::string& hex) override { return auth::DeviceAddress(hex); }
  Result<std::optional<PrivateKey>> LoadIdentityKey(const std::string& p) override {
    return readIdentityKey(p);
  }
  Result<std::string> SessionToken(const std::string& t, const std::string& p) override {
    return readSessionToken(t, p);
  }
  // The one-shot sign-in relay over the start-up's transport to the settled server.
  Error RunAuthBootstrap(StartupState& st) override {
    auto tr = TransportOf(st);
    if (!tr || !st.activeServer) return Unavailable("the sign-in exchange (-auth-bootstrap)");
    return runAuthBootstrap(*tr, st.activeServer->Load(), std::cin, std::cout);
  }
};

// A SOCKS client has nothing of its own to put back when a signal ends it, except what the
// start-up would undo on return (routes a coordinator pushed): that is undone first, then the
// signal takes its default course, so the exit status stays what callers know.
static void UndoOnSignal(StartupState& st) {
  // The hooks are copied: the start-up state is gone once the mode has returned.
  std::thread([undo = st.onModeExit, sigs = ShutdownSignals()] {
    rt::NameThisThread("nv-signals");
    auto sig = sigs->Recv();
    if (!sig) return;
    RunModeExit(undo);
    std::fflush(nullptr);
    ::signal(*sig, SIG_DFL);
    ::raise(*sig);
  }).detach();
}

std::shared_ptr<TunnelStatus>& SessionStatus();

// SOCKS mode, the HTTP CONNECT proxy and the TCP and UDP forwards.
class WiredDoors final : public LocalDoors {
 public:
  Error RunSOCKS(StartupState& st) override {
    if (!st.onModeExit.empty()) UndoOnSignal(st);
    const Options& o = *st.opts;
    SetSignInSettings(
        {o.tls, o.mux, o.obfs, TransportOf(st), o.transport, o.replayProtect, !o.mtlsCert.empty()});
    return clientapp::RunSOCKS(st.key, o.socks, st.activeServer, st.token, o.networkID,
                               TransportOf(st), st.obfuscator, st.deviceKey, o.replayProtect,
                               st.counters, rt::Background(), SessionStatus());
  }
  Error StartHTTPProxy(StartupState& st) override { return clientapp::StartHTTPProxy(st); }
  Error StartForward(StartupState& st) override { return clientapp::StartForward(st); }
  Error StartUDPForward(StartupState& st) override { return clientapp::StartUDPForward(st); }
};

// The session record is made once per process and lives as long as it; StartupState has no slot
// for it, so it is held here until one is added.
std::shared_ptr<TunnelStatus>& SessionStatus() {
  static auto* status = new std::shared_ptr<TunnelStatus>();
  return *status;
}

// The migration requests the prober's switch callback offers in TUN mode (capacity 4); the TUN
// run forwards them to its migrator. Empty without a prober.
std::shared_ptr<rt::Chan<std::string>>& MigrationRequests() {
  static auto* ch = new std::shared_ptr<rt::Chan<std::string>>();
  return *ch;
}

probe::Config ProberConfig(const StartupState& st) {
  const Options& o = *st.opts;
  probe::Config c;
  c.Servers = st.servers;
  if (st.toml) {
    const config::ProbeConfig& t = st.toml->Probe;
    c.IntervalSec = t.IntervalSec;
    c.SwitchDelta = t.SwitchDelta;
    c.MinSwitchSec = t.MinSwitchSec;
    c.TimeoutMs = t.TimeoutMs;
    c.InternetTargets = t.InternetTargets;
    c.PublicIPURL = t.PublicIPURL;
  }
  c.ReportURL = o.reportURL;
  c.ClientID = st.clientID;
  c.Platform = "darwin";
  c.AppVersion = o.appVersion.empty() ? buildRevision() : o.appVersion;
  c.DeviceName = o.deviceName.empty() ? computerName(platform::DefaultRunner()) : o.deviceName;
  return c;
}

// Discovery at start-up, the first server, the prober and the refresh task that hands new lists
// to the prober.
class WiredServerList final : public ServerList {
 public:
  bool IsTunnelOnlyDiscovery(const std::string& u) override {
    return clientapp::IsTunnelOnlyDiscovery(u);
  }
  std::vector<std::string> Load() override { return LoadServerList(); }
  std::vector<std::string> Fetch(const std::string& u, const std::string& t) override {
    return FetchServerList(u, t);
  }
  void Save(const std::vector<std::string>& l) override { SaveServerList(l); }
  std::string FirstAvailable(const std::vector<std::string>& servers,
                             std::chrono::milliseconds t) override {
    return probe::FirstAvailable(servers, t);
  }
  std::string StableClientID() override { return clientapp::StableClientID(); }
  Error StartProber(StartupState& st) override {
    MigrationRequests() = std::make_shared<rt::Chan<std::string>>(4);
    auto switchFn = SwitchCallback(st.activeServer, SessionStatus(), MigrationRequests(),
                                   st.opts->mode == "tun");
    auto p = probe::Prober::New(ProberConfig(st), std::move(switchFn));
    if (!p) return Error();
    if (SessionStatus()) SessionStatus()->SetProber(AdaptProber(p));
    st.prober = std::make_shared<WiredProber>(p);
    std::thread([p] {
      rt::NameThisThread("nv-prober");
      p->Run(rt::Background());
    }).detach();
    return Error();
  }
  Error StartDiscoveryRefresh(StartupState& st) override {
    auto* pr = dynamic_cast<WiredProber*>(st.prober.get());
    StartRefreshDiscovery(SessionStatus(), pr ? pr->p : nullptr, st.opts->discoveryURL,
                          st.opts->transport, st.toml ? st.toml->Discovery.RefreshSec : 0);
    return Error();
  }
};

// The session record, the traffic tracker and the loopback API.
class WiredStatus final : public Status {
 public:
  std::shared_ptr<hostnet::UsageTracker> NewUsageTracker() override {
    return clientapp::NewUsageTracker();
  }
  void MakeSessionStatus(StartupState& st) override {
    auto& status = SessionStatus();
    status = std::make_shared<TunnelStatus>();
    if (st.activeServer) status->SetServer(st.activeServer->Load());
    status->SetState("connecting");
  }
  Error StartStatusAPI(StartupState& st) override {
    APIDeps deps;
    deps.status = SessionStatus();
    deps.counters = st.counters;
    deps.tracker = st.tracker;
    if (auto m = PeerManagerOf(st)) deps.peers = [m] { return PeerStats(*m); };
    deps.reach.tunMode = st.opts->mode == "tun";
    auto srv = ListenStatusAPI(st.opts->statusAddr.empty() ? "stats-addr" : "status-addr",
                               st.apiAddr, std::move(deps));
    return srv.ok() ? Error() : srv.error();
  }
};

class WiredModes final : public TunnelModes {
 public:
  void RecoverKillSwitch(bool keep) override {
    // Only root loads the rules and changes DNS, so only root can undo them; a running
    // client's stay its own.
    if (::geteuid() != 0) return;
    tun::DefaultHost().recoverKillSwitch(keep, true);
    dns::DefaultSystem().RecoverAfterCrash(keep);
  }
  // The exit-node service of the client's platform refuses both.
  Error EnableExitNode(StartupState&) override { return ExitNodeNotSupported(); }
  Error InstallClientRoutes(StartupState&) override { return ExitNodeNotSupported(); }
  Error RunTUN(StartupState& st) override {
    SetSignInSettings({st.opts->tls, st.opts->mux, st.opts->obfs, TransportOf(st),
                       st.opts->transport, st.opts->replayProtect, !st.opts->mtlsCert.empty()});
    return RunTUNMode(st, SessionStatus(), MigrationRequests(),
                      [](bool on) { dnscache::SetCacheFirst(on); });
  }
  Error RunTAP(StartupState& st) override {
    const Options& o = *st.opts;
    TAPDeps d;
    d.tun = &TunHostNet();
    return clientapp::RunTAP(st.key, st.activeServer->Load(), o.tunDev, *st.token, o.networkID,
                             TransportOf(st), st.obfuscator, *st.deviceKey, o.replayProtect, d);
  }
};

// Mesh peers and the route tasks that follow the coordination server.
class WiredMesh final : public Mesh {
 public:
  Error StartPeers(StartupState& st) override { return clientapp::StartPeers(st); }
  Error StartManagedRoutes(StartupState& st) override { return clientapp::StartManagedRoutes(st); }
  Error StartExitNodeRoutes(StartupState& st) override {
    return clientapp::StartExitNodeRoutes(st);
  }
  std::vector<std::pair<std::string, std::string>> ParseExtraNetworks(
      const std::string& list) override {
    return parseExtraNetworks(list);
  }
  Error StartExtraOverlays(StartupState& st) override { return startExtraOverlays(st); }
};

// Joining and leaving a network from the TOML file alone, the account sign-ins from a terminal
// and a client certificate of its own.
class WiredOneShots final : public OneShots {
 public:
  Error RedeemJoin(const std::string& link, const std::string& path, const std::string& deviceKey,
                   bool skipVerify) override {
    return redeemJoin(link, path, deviceKey, skipVerify);
  }
  Error LeaveJoinedNetwork(const std::string& id, const std::string& path,
                           const std::string& deviceKey, bool skipVerify,
                           const std::string& authURL) override {
    return leaveJoinedNetwork(id, path, deviceKey, skipVerify, authURL);
  }
  Error RunLogin(const std::string& server, bool tls) override { return runLogin(server, tls); }
  Error RunLoginGoogle(const std::string& server, bool tls) override {
    return runLoginGoogle(server, tls);
  }
  Result<std::string> GenerateSelfSigned(const std::string& cn, const std::string& certFile,
                                         const std::string& keyFile) override {
    return tlsconf::GenerateSelfSigned(cn, certFile, keyFile);
  }
};

Services Build() {
  Services s;
  s.oneShots = std::make_shared<WiredOneShots>();
  s.account = std::make_shared<WiredAccount>();
  s.serverList = std::make_shared<WiredServerList>();
  s.transports = std::make_shared<WiredTransports>();
  s.ownTLS = std::make_shared<WiredOwnTLS>();
  s.status = std::make_shared<WiredStatus>();
  s.mesh = std::make_shared<WiredMesh>();
  s.doors = std::make_shared<WiredDoors>();
  s.modes = std::make_shared<WiredModes>();
  return s;
}

}  // namespace

const Services& BuiltServices() {
  static const Services services = Build();
  return services;
}

}  // namespace nv::clientapp
