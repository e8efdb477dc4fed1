/*
 * Drives the client's entry from an argument list to the mode it dispatches to, with fakes in
 * place of the transports, mesh, local doors and other features. The fakes and the log sink append
 * to one event list, so a test can check the order of hook calls and log lines together as well as
 * the returned error. Full builds a fresh set of succeeding services, a test swaps in hooks
 * through Of or another door or transport, and RunArgs passes it all to RunWith. The log sink, the
 * process arguments and the current options are process-wide, so SetUp and TearDown set or clear
 * the ones that would leak between tests.
 */
#include "client/clientapp/startup/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "client/config/args.h"
#include "common/log.h"

namespace nv::clientapp {
namespace {

// Valid hex of the required length: 64 characters give 32 bytes, each 0xaa. Tests that look at the
// decoded key rely on that byte value to tell this key from the file's and the environment's.
const std::string kKey(64, 'a');

// Transports that record each call in the fixture's list; a test may put its own NewTransport.
class FakeTransports : public Transports {
 public:
  using New = std::function<Result<std::shared_ptr<TransportHandle>>(
      const std::string&, std::shared_ptr<TLSHandle>, const std::string&)>;
  // The event callback is kept for the life of the object and captures the fixture, so the fake
  // must not be called after the fixture is gone. An empty newTransport selects the recording
  // behaviour in NewTransport.
  FakeTransports(std::function<void(std::string)> ev, New newTransport)
      : ev_(std::move(ev)), new_(std::move(newTransport)) {}
  Result<std::vector<std::string>> ParsePins(const std::string& p) override {
    // The call is recorded before the outcome is decided, so a refused pin list still shows up in
    // the events.
    ev_("ParsePins " + p);
    if (p == "bad") return Error::New("pin \"bad\" must start with sha256");
    // The text is not split: whatever was given comes back as one pin, which is why the expected
    // lines count 1 pin for "sha256:ab".
    return std::vector<std::string>{p};
  }
  std::shared_ptr<TLSHandle> TLSClient(bool skip) override {
    // The skip-verify choice is written as 0 or 1 so that the event shows which way TLS was set
    // up.
    ev_(std::string("TLSClient ") + (skip ? "1" : "0"));
    return std::make_shared<TLSHandle>();
  }
  Error AddClientCert(TLSHandle&, const std::string& c, const std::string& k) override {
    ev_("AddClientCert " + c + " " + k);
    return Error();
  }
  void AddServerPins(TLSHandle&, const std::vector<std::string>& p) override {
    ev_("AddServerPins " + std::to_string(p.size()));
  }
  // The handle tls is null for a plain connection, and the event turns that into "tls" or "plain".
  // A run with pins but no -tls therefore shows "NewTransport tcp tls /", which proves that TLS
  // was switched on before the transport was made.
  Result<std::shared_ptr<TransportHandle>> NewTransport(const std::string& n,
                                                        std::shared_ptr<TLSHandle> tls,
                                                        const std::string& ws) override {
    // A replacement given by the test takes over completely, and then no NewTransport event is
    // recorded unless the replacement records one itself.
    if (new_) return new_(n, tls, ws);
    ev_("NewTransport " + n + (tls ? " tls " : " plain ") + ws);
    // The text carries no list of choices, while the fatal error expected for this name does, so
    // the list has to come from the start-up code.
    if (n == "carrier-pigeon") return Error::New("unknown transport \"carrier-pigeon\"");
    return std::make_shared<TransportHandle>();
  }
  std::shared_ptr<TransportHandle> Mux(std::shared_ptr<TransportHandle> t) override {
    ev_("Mux");
    // Returns the same handle it was given, so the later steps go on with a valid transport
    // whether or not -mux is set.
    return t;
  }
  Result<ObfuscatorRef> NewObfuscator(const std::string& n) override {
    ev_("NewObfuscator " + n);
    return ObfuscatorRef();
  }

 private:
  std::function<void(std::string)> ev_;
  New new_;
};

// Mesh steps that record each call in the fixture's list; -extra-networks always gives two.
class FakeMesh : public Mesh {
 public:
  explicit FakeMesh(std::function<void(std::string)> ev) : ev_(std::move(ev)) {}
  Error StartPeers(StartupState& st) override {
    ev_("StartPeers");
    // A peer manager exists only when a coordination URL was given. That is what lets a test reach
    // the branch where the exit node is refused for want of one, by leaving out -coord-url.
    if (!st.opts->coordURL.empty()) st.peers = std::make_shared<PeerManagerHandle>();
    return Error();
  }
  Error StartManagedRoutes(StartupState&) override {
    ev_("StartManagedRoutes");
    return Error();
  }
  Error StartExitNodeRoutes(StartupState&) override {
    ev_("StartExitNodeRoutes");
    return Error();
  }
  // Ignores the option's text and records nothing. With -network-id net1 the start-up is expected
  // to drop net1 from these two and pass on one extra overlay, net2.
  std::vector<std::pair<std::string, std::string>> ParseExtraNetworks(const std::string&) override {
    return {{"net1", ""}, {"net2", "mesh"}};
  }
  Error StartExtraOverlays(StartupState& st) override {
    // Records how many overlays were left to start, which is the number the log line before it
    // must agree with.
    ev_("startExtraOverlays " + std::to_string(st.extras.size()));
    return Error();
  }

 private:
  std::function<void(std::string)> ev_;
};

// What a test puts in place of the features' steps; a step left empty does nothing (or, where it
// must answer, fails), so a test sets only the ones it looks at.
struct Hooks {
  using Step = std::function<Error(StartupState&)>;
  std::function<Error(const std::string&, const std::string&, const std::string&, bool)> redeemJoin;
  std::function<Error(const std::string&, const std::string&, const std::string&, bool,
                      const std::string&)>
      leaveJoinedNetwork;
  std::function<Error(const std::string&, bool)> runLogin, runLoginGoogle;
  std::function<Result<std::string>(const std::string&, const std::string&, const std::string&)>
      GenerateSelfSigned;
  // The setters have no way to report an error, so leaving one empty makes the call a silent no-op
  // instead of a failure.
  std::function<void(const std::string&)> SetTokenOutPath;
  std::function<void(bool)> SetKeyFirst;
  std::function<void(const PrivateKey&)> SetIdentityKey;
  std::function<Result<std::string>(const std::string&, const std::string&)> sessionToken;
  Step runAuthBootstrap;
  std::function<bool(const std::string&)> IsTunnelOnlyDiscovery;
  std::function<std::vector<std::string>()> LoadServerList;
  std::function<std::vector<std::string>(const std::string&, const std::string&)> FetchServerList;
  std::function<void(const std::vector<std::string>&)> SaveServerList;
  std::function<std::string(const std::vector<std::string>&, std::chrono::milliseconds)>
      FirstAvailable;
  std::function<std::string()> StableClientID;
  Step StartProber, StartDiscoveryRefresh;
  std::function<std::shared_ptr<hostnet::UsageTracker>()> NewUsageTracker;
  std::function<void(StartupState&)> MakeSessionStatus;
  Step StartStatusAPI;
  // Full leaves this one empty, so an expected event list has no kill-switch line unless the test
  // installs the hook itself.
  std::function<void(bool)> RecoverKillSwitch;
  Step EnableExitNode, InstallClientRoutes, RunTUN, RunTAP;
};

// The features a test drives through its hooks.
class FakeFeatures final : public OneShots,
                           public Account,
                           public ServerList,
                           public Status,
                           public TunnelModes {
 public:
  // Public so that Of can hand it out. Changing a hook takes effect at once for each Services slot
  // that points to this object, also between two runs.
  Hooks hooks;

  Error RedeemJoin(const std::string& l, const std::string& p, const std::string& k,
                   bool v) override {
    // Each method that must answer follows this pattern: call the hook if there is one, otherwise
    // return an error naming it. The run then ends with, for example, "redeemJoin: not set".
    return hooks.redeemJoin ? hooks.redeemJoin(l, p, k, v) : Unset("redeemJoin");
  }
  Error LeaveJoinedNetwork(const std::string& n, const std::string& p, const std::string& k,
                           bool v, const std::string& a) override {
    return hooks.leaveJoinedNetwork ? hooks.leaveJoinedNetwork(n, p, k, v, a)
                                    : Unset("leaveJoinedNetwork");
  }
  Error RunLogin(const std::string& s, bool tls) override {
    return hooks.runLogin ? hooks.runLogin(s, tls) : Unset("runLogin");
  }
  Error RunLoginGoogle(const std::string& s, bool tls) override {
    return hooks.runLoginGoogle ? hooks.runLoginGoogle(s, tls) : Unset("runLoginGoogle");
  }
  Result<std::string> GenerateSelfSigned(const std::string& cn, const std::string& c,
                                         const std::string& k) override {
    // The Unset error is converted to the Result type on return, so a missing hook looks to the
    // caller like a failed generation.
    if (!hooks.GenerateSelfSigned) return Unset("GenerateSelfSigned");
    return hooks.GenerateSelfSigned(cn, c, k);
  }
  void SetTokenOutPath(const std::string& p) override {
    if (hooks.SetTokenOutPath) hooks.SetTokenOutPath(p);
  }
  void SetKeyFirst(bool on) override {
    if (hooks.SetKeyFirst) hooks.SetKeyFirst(on);
  }
  void SetIdentityKey(const PrivateKey& k) override {
    if (hooks.SetIdentityKey) hooks.SetIdentityKey(k);
  }
  Result<PrivateKey> LoadOrGenerateKey(const std::string&) override {
    // No hook exists for this, so a start that has to load or create a key file fails here. The
    // runs in these tests are arranged not to need it.
    return Unset("LoadOrGenerateKey");
  }
  std::string PubKeyHex(const PrivateKey&) override { return ""; }
  std::string DeviceAddress(const std::string&) override { return ""; }
  Result<std::optional<PrivateKey>> LoadIdentityKey(const std::string&) override {
    return Unset("LoadIdentityKey");
  }
  Result<std::string> SessionToken(const std::string& t, const std::string& p) override {
    if (!hooks.sessionToken) return Unset("sessionToken");
    return hooks.sessionToken(t, p);
  }
  Error RunAuthBootstrap(StartupState& st) override {
    return Run(hooks.runAuthBootstrap, st, "runAuthBootstrap");
  }
  bool IsTunnelOnlyDiscovery(const std::string& u) override {
    // Without a hook the answer is false, so the discovery address counts as reachable outside the
    // tunnel and the list is fetched instead of taken from the cache first.
    return hooks.IsTunnelOnlyDiscovery && hooks.IsTunnelOnlyDiscovery(u);
  }
  std::vector<std::string> Load() override {
    // An empty list is the answer for "nothing cached", not an error, and the same holds for Fetch
    // below.
    return hooks.LoadServerList ? hooks.LoadServerList() : std::vector<std::string>{};
  }
  std::vector<std::string> Fetch(const std::string& u, const std::string& t) override {
    return hooks.FetchServerList ? hooks.FetchServerList(u, t) : std::vector<std::string>{};
  }
  void Save(const std::vector<std::string>& l) override {
    if (hooks.SaveServerList) hooks.SaveServerList(l);
  }
  std::string FirstAvailable(const std::vector<std::string>& l,
                             std::chrono::milliseconds t) override {
    // An empty string means that no server answered.
    return hooks.FirstAvailable ? hooks.FirstAvailable(l, t) : "";
  }
  std::string StableClientID() override {
    return hooks.StableClientID ? hooks.StableClientID() : "";
  }
  Error StartProber(StartupState& st) override {
    return Run(hooks.StartProber, st, "StartProber");
  }
  Error StartDiscoveryRefresh(StartupState& st) override {
    return Run(hooks.StartDiscoveryRefresh, st, "StartDiscoveryRefresh");
  }
  std::shared_ptr<hostnet::UsageTracker> NewUsageTracker() override {
    return hooks.NewUsageTracker ? hooks.NewUsageTracker() : nullptr;
  }
  void MakeSessionStatus(StartupState& st) override {
    if (hooks.MakeSessionStatus) hooks.MakeSessionStatus(st);
  }
  Error StartStatusAPI(StartupState& st) override {
    return Run(hooks.StartStatusAPI, st, "StartStatusAPI");
  }
  void RecoverKillSwitch(bool keep) override {
    if (hooks.RecoverKillSwitch) hooks.RecoverKillSwitch(keep);
  }
  Error EnableExitNode(StartupState& st) override {
    return Run(hooks.EnableExitNode, st, "EnableExitNode");
  }
  Error InstallClientRoutes(StartupState& st) override {
    return Run(hooks.InstallClientRoutes, st, "InstallClientRoutes");
  }
  Error RunTUN(StartupState& st) override { return Run(hooks.RunTUN, st, "RunTUN"); }
  Error RunTAP(StartupState& st) override { return Run(hooks.RunTAP, st, "RunTAP"); }

 private:
  // Static and built from the hook's name alone, so it can be used from any method, whatever its
  // return type can be made from an Error.
  static Error Unset(const char* hook) { return Error::New(std::string(hook) + ": not set"); }
  // Inside this class the name Run means this helper and hides the entry's Run of the namespace.
  // The name is passed as text because an empty std::function cannot tell which hook it was.
  static Error Run(const Hooks::Step& h, StartupState& st, const char* name) {
    return h ? h(st) : Unset(name);
  }
};

// Puts one set of fake features in every slot they fill.
void Plug(Services& s, const std::shared_ptr<FakeFeatures>& f) {
  // The five slots share one object and one Hooks. Transports, mesh and doors are separate fakes
  // and have to be set on their own.
  s.oneShots = f;
  s.account = f;
  s.serverList = f;
  s.status = f;
  s.modes = f;
}

// The hooks behind the fake features of s.
Hooks& Of(const Services& s) { return dynamic_cast<FakeFeatures&>(*s.account).hooks; }

// Local doors that record each call in the fixture's list; a test may put its own SOCKS mode.
class FakeDoors : public LocalDoors {
 public:
  using Step = std::function<Error(StartupState&)>;
  FakeDoors(std::function<void(std::string)> ev, Step socks)
      : ev_(std::move(ev)), socks_(std::move(socks)) {}
  // A test's own SOCKS body replaces the recording, so such a run has no "RunSOCKS" event. The
  // other three doors are recorded in either case.
  Error RunSOCKS(StartupState& st) override { return socks_ ? socks_(st) : Record("RunSOCKS"); }
  Error StartHTTPProxy(StartupState&) override { return Record("StartHTTPProxy"); }
  Error StartForward(StartupState&) override { return Record("StartForward"); }
  Error StartUDPForward(StartupState&) override { return Record("StartUDPForward"); }

 private:
  Error Record(std::string step) {
    ev_(std::move(step));
    return {};
  }
  std::function<void(std::string)> ev_;
  Step socks_;
};

// Runs the entry with fake services that record, in one list, every hook call and every log
// line, so the order of the start-up steps can be compared as a whole.
class RunFixture : public testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture and is process-wide, so TearDown must remove it before the
    // fixture is destroyed, or the next log line would write into freed memory.
    log::SetSink([this](std::string_view line) {
      // The same lock as in Ev, so log lines and hook calls that come from different threads still
      // land in one well-formed list.
      std::lock_guard<std::mutex> lock(mu_);
      std::string l(line);
      // Strip the "YYYY/MM/DD HH:MM:SS " prefix of plain lines.
      if (l.size() > 20 && l[4] == '/' && l[19] == ' ') l = l.substr(20);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      // The "log: " mark keeps a log line from being mistaken for a hook call with the same text.
      events_.push_back("log: " + l);
    });
    // Variables come from the fixture's map, so the environment of the machine running the tests
    // cannot change a result. A variable set to an empty string is returned as such and differs
    // from an absent one. No unsetenv is given here, so nothing is removed unless a test adds it.
    env_.getenv = [this](const char* n) -> std::optional<std::string> {
      auto it = envvars_.find(n);
      if (it == envvars_.end()) return std::nullopt;
      return it->second;
    };
    // Usage text and summaries go to these buffers, which keep growing over several runs in one
    // test until the test empties them.
    env_.out = &out_;
    env_.err = &err_;
    // The argument list is process-wide and RunWith takes the program name from it, so each test
    // starts from the same one-word list.
    config::SetProcessArgs({"nv-client"});
  }
  // Undoes the three logging settings that a run or SetUp leaves in the process: the sink, the
  // JSON format of -log-json and the extra descriptor of -log-file.
  void TearDown() override {
    log::SetSink(nullptr);
    log::SetJSON(false);
    log::SetExtraFd(-1);
  }

  // The order of calls to this and to the log sink is the order the tests compare.
  void Ev(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  // Returns a copy, so a test can keep the events of one run and then clear the list for the next.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

  // Every feature present and its steps succeeding.
  Services Full() {
    Services s;
    // A new fake for each call, so hooks changed by one case do not reach a later one that calls
    // Full again.
    auto fake = std::make_shared<FakeFeatures>();
    Plug(s, fake);
    Hooks& h = fake->hooks;
    // An empty path is still recorded, as "SetTokenOutPath " with a trailing blank. A run without
    // -token-out therefore has this event, and tests that compare a whole list must expect it.
    h.SetTokenOutPath = [this](const std::string& p) { Ev("SetTokenOutPath " + p); };
    h.SetKeyFirst = [this](bool on) { Ev(std::string("SetKeyFirst ") + (on ? "1" : "0")); };
    h.SetIdentityKey = [this](const PrivateKey&) { Ev("SetIdentityKey"); };
    h.FirstAvailable = [this](const std::vector<std::string>& l, std::chrono::milliseconds t) {
      Ev("FirstAvailable " + std::to_string(l.size()) + " " + std::to_string(t.count()));
      // Picks the last entry on purpose: with s1:1 and s2:1 the active server becomes s2:1, which
      // a start-up that just took the first entry would get wrong. The list must not be empty, as
      // back() on an empty vector is undefined.
      return l.back();
    };
    h.StableClientID = [this] {
      Ev("StableClientID");
      return std::string("cid");
    };
    s.transports = RecordTransports();
    h.runAuthBootstrap = [this](StartupState&) {
      Ev("runAuthBootstrap");
      return Error();
    };
    h.sessionToken = [this](const std::string& t, const std::string& p) -> Result<std::string> {
      Ev("sessionToken " + t + " " + p);
      // Hands the token back unchanged, so a test can follow the value it gave through to the
      // state. The second argument is recorded too, which leaves a trailing blank in "sessionToken
      // T " when it is empty.
      return t;
    };
    // Makes a step that records its name and succeeds. The inner lambda copies the name pointer
    // and so outlives this helper, which is fine for the string literals passed here.
    auto step = [this](const char* name) {
      return [this, name](StartupState&) {
        Ev(name);
        return Error();
      };
    };
    h.NewUsageTracker = [this] {
      Ev("NewUsageTracker");
      // A null tracker is accepted by the faked start-up steps, none of which use it.
      return std::shared_ptr<hostnet::UsageTracker>();
    };
    h.MakeSessionStatus = [this](StartupState& st) {
      // Reads the active server at this moment, which shows that the choice of server was made
      // before the status object is built.
      Ev("MakeSessionStatus " + st.activeServer->Load());
    };
    s.mesh = std::make_shared<FakeMesh>([this](std::string e) { Ev(std::move(e)); });
    h.StartStatusAPI = [this](StartupState& st) {
      Ev("StartStatusAPI " + st.apiAddr);
      return Error();
    };
    h.StartProber = step("StartProber");
    h.StartDiscoveryRefresh = step("StartDiscoveryRefresh");
    // The exit-node and client-route steps are the real ones of this build, so the refusal text
    // for this platform is tested and not a copy of it. RunTUN and RunTAP stay faked, so no device
    // is opened.
    h.EnableExitNode = [](StartupState& st) { return BuiltServices().modes->EnableExitNode(st); };
    h.InstallClientRoutes = [](StartupState& st) {
      return BuiltServices().modes->InstallClientRoutes(st);
    };
    h.RunTUN = step("RunTUN");
    s.doors = Doors();
    h.RunTAP = step("RunTAP");
    return s;
  }

  // The recording transports, with newTransport (if given) in place of NewTransport.
  std::shared_ptr<Transports> RecordTransports(FakeTransports::New newTransport = nullptr) {
    // The new fake forwards its events to the fixture, so the result must not be used beyond the
    // test that made it.
    return std::make_shared<FakeTransports>([this](std::string e) { Ev(std::move(e)); },
                                            std::move(newTransport));
  }

  // The recording doors, with socks (if given) as the SOCKS mode body.
  std::shared_ptr<LocalDoors> Doors(FakeDoors::Step socks = nullptr) {
    // Each call gives a separate object, so a test can replace the doors of one Services copy
    // without touching the others.
    return std::make_shared<FakeDoors>([this](std::string e) { Ev(std::move(e)); },
                                       std::move(socks));
  }

  // Passes an explicit list, so of the process's own arguments just the program name matters to
  // the run.
  Error RunArgs(std::vector<std::string> args, const Services& s) {
    return RunWith(std::move(args), s, env_);
  }

  // Guards events_ in Ev, Events and the log sink.
  std::mutex mu_;
  std::vector<std::string> events_;
  std::map<std::string, std::string> envvars_;
  std::ostringstream out_, err_;
  // Built in SetUp and passed to each run by reference. A test may change it between runs, as the
  // one for secrets does with unsetenv.
  RunEnv env_;
};

// Turns on as many optional steps as one TUN start can have and checks the complete sequence. Some
// arguments also test a detail: the blanks around the token path must be trimmed, and the pins are
// given without -tls so that TLS has to be switched on for them.
TEST_F(RunFixture, StartUpStepsRunInTheirOrder) {
  Services s = Full();
  Error e = RunArgs({"-server",
                     "a:1",
                     "-key",
                     kKey,
                     "-token-out",
                     " /tmp/token.new ",
                     "-server-pins",
                     "sha256:ab",
                     "-mtls-cert",
                     "c.crt",
                     "-mtls-key",
                     "c.key",
                     "-replay-protect",
                     "-mux",
                     "-http-proxy",
                     ":8080",
                     "-forward",
                     "1:h:2",
                     "-udp-forward",
                     "3:h:4",
                     "-coord-url",
                     "http://c",
                     "-allow-managed-routes",
                     "-mode",
                     "tun",
                     "-tun-dev",
                     "utun5",
                     "-extra-networks",
                     "net1,net2",
                     "-network-id",
                     "net1",
                     "-exit-node",
                     "-token",
                     "T"},
                    s);
  // Stops here on failure, because a run that ended early would give a long and useless difference
  // between the two lists.
  ASSERT_FALSE(e) << e.Message();
  // Compared as a whole, so an extra, missing or moved step fails. The order carries dependencies:
  // pins are parsed before TLS is set up, the transport exists before it is wrapped by Mux, and
  // peers start before the routes. The exit node's refusal is just a log line here and the run
  // goes on to RunTUN, unlike the refusal for -exit-node-ip, which ends the start.
  const std::vector<std::string> want = {
      "SetTokenOutPath /tmp/token.new",
      "StableClientID",
      "ParsePins sha256:ab",
      "log: server-pins: auto-enabling TLS for certificate pinning",
      "TLSClient 0",
      "log: TLS enabled [skip-verify=false]",
      "AddClientCert c.crt c.key",
      "log: mTLS: presenting client certificate [c.crt]",
      "AddServerPins 1",
      "log: TLS: server pin verification enabled (1 pins)",
      "NewTransport tcp tls /",
      "log: security: frame replay protection enabled (monotonic sequence counter)",
      "Mux",
      "log: mux: session multiplexing enabled — every stream shares one tunnel session",
      "NewObfuscator none",
      "SetKeyFirst 0",
      "sessionToken T ",
      "NewUsageTracker",
      "StartHTTPProxy",
      "StartForward",
      "StartUDPForward",
      "StartPeers",
      "MakeSessionStatus a:1",
      "StartStatusAPI 127.0.0.1:0",
      "StartManagedRoutes",
      "StartExitNodeRoutes",
      "log: exit-node: exit-node: not supported on this platform (announced but not forwarding)",
      "log: extra-networks: bringing up 1 additional overlay(s)",
      "startExtraOverlays 1",
      "RunTUN",
  };
  EXPECT_EQ(Events(), want);
}

// Checks where the server list comes from: -servers, the file's list, the cached list or a fetched
// one, and what happens when a source is empty.
TEST_F(RunFixture, ServerListAndDiscovery) {
  Services s = Full();
  // One address counts as reachable through the tunnel alone. For it the cached list is used with
  // no fetch, while the https address is fetched first and falls back to the cache.
  Of(s).IsTunnelOnlyDiscovery = [](const std::string& u) { return u == "http://10.90.0.1/v1"; };
  Of(s).LoadServerList = [this]() {
    Ev("LoadServerList");
    return std::vector<std::string>{"cached:1"};
  };
  Of(s).FetchServerList = [this](const std::string& u, const std::string& t) {
    Ev("FetchServerList " + u + " " + t);
    // Always an empty answer, which stands for an unreachable service. None of the cases expects
    // SaveServerList, so an empty answer must not overwrite the cached list.
    return std::vector<std::string>{};
  };
  Of(s).SaveServerList = [this](const std::vector<std::string>&) { Ev("SaveServerList"); };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> toml_servers;
    std::string server;  // the active server
    std::vector<std::string> events;
  };
  // In the first case " s1:1 , s2:1 " is split at the comma and trimmed to two names, and the last
  // is picked, so -server a:1 gives way to s2:1. The 3000 in the events is the time limit in
  // milliseconds. With " , " the list ends up empty, FirstAvailable is not called and a:1 stays.
  const Case cases[] = {
      {{"-server", "a:1", "-servers", " s1:1 , s2:1 "},
       {},
       "s2:1",
       {"FirstAvailable 2 3000", "log: servers: 2 in list, initial=s2:1"}},
      // Blanks and commas only: an empty list, no fall-back to the file's list.
      {{"-server", "a:1", "-servers", " , "}, {"t:1"}, "a:1", {}},
      {{"-server", "a:1"},
       {"t1:1", "t2:1"},
       "t2:1",
       {"FirstAvailable 2 3000", "log: servers: 2 in list, initial=t2:1"}},
      {{"-discovery-url", "http://10.90.0.1/v1"},
       {},
       "cached:1",
       {"LoadServerList",
        "log: discovery: 1 server(s) from the last session (orch answers through the tunnel; "
        "will refresh once connected)",
        "FirstAvailable 1 3000", "log: servers: 1 in list, initial=cached:1"}},
      {{"-discovery-url", "https://orch/v1", "-transport", "ws"},
       {},
       "cached:1",
       {"FetchServerList https://orch/v1 ws", "LoadServerList",
        "log: discovery: https://orch/v1 unreachable — using 1 server(s) cached from the last "
        "session",
        "FirstAvailable 1 3000", "log: servers: 1 in list, initial=cached:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    events_.clear();
    std::string server;
    // The copy shares the hooks with s, and just the doors pointer is replaced, so each case gets
    // a SOCKS body that writes to its own server variable.
    Services cs = s;
    cs.doors = Doors([&](StartupState& st) {
      // Read when the mode runs, so it is the final choice after the whole start-up.
      server = st.activeServer->Load();
      return Error();
    });
    std::string path = testing::TempDir() + "/servers.toml";
    {
      // The inner block closes the stream and so flushes the file before the run reads it.
      std::ofstream f(path);
      f << "servers = [";
      // Leaves a comma after the last name, which TOML allows in arrays: two names give
      // ["t1:1","t2:1",] and none gives [].
      for (const auto& t : c.toml_servers) f << "\"" << t << "\",";
      f << "]\n";
    }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-config", path, "-key", kKey});
    Error e = RunArgs(args, cs);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(server, c.server);
    // Only the server-list steps, which all come before the client id.
    std::vector<std::string> got;
    // StableClientID marks the end of the part under test. SetTokenOutPath comes earlier but has
    // nothing to do with servers, so it is skipped; the rfind with position 0 is a test for a
    // prefix.
    for (const auto& ev : Events()) {
      if (ev == "StableClientID") break;
      if (ev.rfind("SetTokenOutPath", 0) != 0) got.push_back(ev);
    }
    EXPECT_EQ(got, c.events);
  }
}

// Pins the exact text of the errors that end a start, since the text is what the user gets in the
// fatal line. A case also shows which check comes first when several things are missing.
TEST_F(RunFixture, FatalErrorsOfTheStartUp) {
  // The key cases try 62 and 66 characters and one of 64 with a "g" in it, so both length and
  // alphabet are checked. " L2 " shows that the network kind is trimmed, read in any case and
  // overrides -mode tun. In the "-tls true" case the word after a boolean option stops the parse,
  // so the options behind it would be lost without this error.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "-server or -servers is required"},
      {{"-auth-bootstrap"}, "-server or -servers is required"},
      {{"-server", "a:1"},
       "key must be 32 bytes in hex (64 hex chars): give the server's key with -key or NV_KEY "
       "(after -login it is \"key\" in ~/.config/norvane-tunnel/vpn-config.json)"},
      {{"-server", "a:1", "-key", std::string(62, 'a')},
       "key must be 32 bytes in hex (64 hex chars): give the server's key with -key or NV_KEY "
       "(after -login it is \"key\" in ~/.config/norvane-tunnel/vpn-config.json)"},
      {{"-server", "a:1", "-key", std::string(66, 'a')},
       "key must be 32 bytes in hex (64 hex chars): give the server's key with -key or NV_KEY "
       "(after -login it is \"key\" in ~/.config/norvane-tunnel/vpn-config.json)"},
      {{"-server", "a:1", "-key", std::string(63, 'a') + "g"},
       "key must be 32 bytes in hex (64 hex chars): give the server's key with -key or NV_KEY "
       "(after -login it is \"key\" in ~/.config/norvane-tunnel/vpn-config.json)"},
      {{"-server", "a:1", "-key", kKey, "-server-pins", "bad"},
       "server-pins: pin \"bad\" must start with sha256"},
      {{"-server", "a:1", "-key", kKey, "-mtls-cert", "c.crt"},
       "-mtls-cert requires TLS to be enabled (-tls)"},
      {{"-server", "a:1", "-key", kKey, "-transport", "carrier-pigeon"},
       "unknown transport \"carrier-pigeon\" (choose: tcp, ws, http2, quic, quic+tcp, reality)"},
      {{"-server", "a:1", "-tls", "true", "-mode", "tun"},
       "unexpected argument \"true\": options after it were not read; a boolean option is "
       "written -tls or -tls=false"},
      {{"-server", "a:1", "-mode", "tun", "stray"},
       "unexpected argument \"stray\": nv-client takes options only (a value with blanks is "
       "quoted)"},
      {{"-server", "a:1", "-key", kKey, "-transport", "reality"},
       "the REALITY transport is not available in this build"},
      {{"-server", "a:1", "-key", kKey, "-mode", "tun", "-network-kind", " L2 "},
       "TAP mode (Layer-2 Ethernet) is only supported on Linux; use -mode=tun for a Layer-3 IP "
       "tunnel on this platform"},
      {{"-server", "a:1", "-key", kKey, "-mode", "tap"},
       "TAP mode (Layer-2 Ethernet) is only supported on Linux; use -mode=tun for a Layer-3 IP "
       "tunnel on this platform"},
      {{"-server", "a:1", "-key", kKey, "-mode", "tun", "-tun-dev", "utun5", "-exit-node-ip",
        "10.90.0.9"},
       "exit-node: exit-node: not supported on this platform"},
      {{"-server", "a:1", "-key", kKey, "-log-file", "/nonexistent-dir/x.log"},
       "log-file: open /nonexistent-dir/x.log: no such file or directory"},
      // One line that points to the listing, not the listing itself.
      {{"-nope"}, "flag provided but not defined: -nope (see -h)"},
      {{"-h"}, "flag: help requested"},
      {{"-config"}, "flag needs an argument: -config (see -h)"},
      {{"-config", "/nonexistent.toml"},
       "config: open /nonexistent.toml: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A fresh set of services for each case. The working fakes are there to make sure that the
    // error comes from the arguments and not from a missing feature.
    Error e = RunArgs(c.args, Full());
    EXPECT_EQ(e.Message(), c.err);
  }
}

// Checks three things about the key: the option text is gone before the transport is made, upper
// and lower case digits decode alike, and -auth-bootstrap does not need a key.
TEST_F(RunFixture, KeyIsDecodedAnyCaseAndWiped) {
  Services s = Full();
  std::array<uint8_t, 32> key{};
  std::string optionText = "unset";
  s.transports =
      RecordTransports([&](const std::string&, std::shared_ptr<TLSHandle>,
                           const std::string&) -> Result<std::shared_ptr<TransportHandle>> {
        // Runs in the middle of the start-up, as this is the moment to see whether the hex text is
        // still in the options. The start value "unset" tells a wiped key from a replacement that
        // was not called.
        optionText = CurrentOptions()->key;
        // Ends the run right after the look at the options; the message is checked below to prove
        // that it was this step that stopped it.
        return Error::New("stop");
      });
  s.doors = Doors([&](StartupState& st) {
    key = st.key;
    return Error();
  });
  // Holds the byte row 00 to ff twice, in capitals and then in small letters. Byte 10 comes from
  // "AA" and byte 31 from "ff", so the checks below cover both cases and the last position.
  std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  EXPECT_EQ(RunArgs({"-server", "a:1", "-key", upper}, s).Message(), "stop");
  EXPECT_EQ(optionText, "");
  // Puts the recording transports back, because the replacement would stop the second run as well.
  s.transports = RecordTransports();
  ASSERT_FALSE(RunArgs({"-server", "a:1", "-key", upper}, s));
  EXPECT_EQ(key[5], 0x55);
  EXPECT_EQ(key[10], 0xaa);
  EXPECT_EQ(key[31], 0xff);
  // -auth-bootstrap runs on a zero key and never looks at -key.
  events_.clear();
  // "zz" would be refused as a key in a normal start, so success here shows that it was not
  // decoded.
  ASSERT_FALSE(RunArgs({"-server", "a:1", "-key", "zz", "-auth-bootstrap"}, s));
  EXPECT_EQ(Events().back(), "runAuthBootstrap");
}

// Names the device cannot have are refused before anything starts, with a name that works.
TEST_F(RunFixture, TunDeviceNameMustBeUtunAndANumber) {
  // Covers another prefix, a missing number, a letter in place of the number and a letter after
  // it.
  for (std::string name : {"tun0", "utun", "utunx", "utun5a", "eth0"}) {
    SCOPED_TRACE(name);
    events_.clear();
    std::vector<std::string> args = {"-server", "a:1", "-key",     kKey,
                                     "-mode",   "tun", "-tun-dev", name};
    Error e = RunArgs(args, Full());
    std::string shown = name;
    ASSERT_TRUE(e);
    // The suggested number depends on which interfaces the machine has, so it is matched as a
    // pattern while the rest of the text is fixed.
    EXPECT_TRUE(std::regex_match(
        e.Message(), std::regex("tun-dev \"" + shown +
                                "\": the device must be named utun and a number, e\\.g\\. "
                                "-tun-dev utun[0-9]+")))
        << e.Message();
    auto ev = Events();
    // The refusal has to come before the mode starts, so the run must not have reached RunTUN.
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "RunTUN"), 0);
  }
  // A number of one or more digits is accepted, and these direct calls do not depend on whether
  // such a device exists.
  EXPECT_FALSE(checkTunDevName("utun0"));
  EXPECT_FALSE(checkTunDevName("utun123"));

  // Without -tun-dev (the built-in default) TUN mode runs on the first free utunN, and everything
  // that names the device before it exists gets that name.
  std::string dev;
  Services s = Full();
  Of(s).RunTUN = [&](StartupState& st) {
    // The state's options are read when the mode starts, so this is the name chosen by the
    // start-up and not the built-in default.
    dev = st.opts->tunDev;
    return Error();
  };
  ASSERT_FALSE(RunArgs({"-server", "a:1", "-key", kKey, "-mode", "tun"}, s));
  // The faked RunTUN creates no interface, so asking again after the run gives the same lowest
  // free number, as long as no other program takes it in between.
  EXPECT_EQ(dev, firstFreeUtun());
  EXPECT_TRUE(std::regex_match(dev, std::regex("utun[0-9]+"))) << dev;
}

// Checks that -mode picks the step that ends the start-up, with SOCKS as the default, and that
// options that belong to TUN mode are reported and then ignored in SOCKS mode.
TEST_F(RunFixture, ModeDispatch) {
  const struct {
    std::vector<std::string> args;
    std::string last;
  } cases[] = {
      {{}, "RunSOCKS"},
      {{"-mode", "tun", "-tun-dev", "utun5"}, "RunTUN"},
      {{"-mode", "tun", "-tun-dev", ""}, "RunTUN"},  // any free utun
      {{"-mode", "socks", "-exit-node-ip", "10.90.0.9"}, "RunSOCKS"},
      {{"-mode", "socks", "-exit-node"}, "RunSOCKS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    events_.clear();
    std::vector<std::string> args = {"-server", "a:1", "-key", kKey};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_FALSE(RunArgs(args, Full()));
    // The mode has to be the last event, so this also shows that nothing is logged or started
    // after it returns.
    EXPECT_EQ(Events().back(), c.last);
  }
  // Still the events of the last case, -mode socks with -exit-node, because the list is cleared at
  // the start of a case and not at its end. Moving or adding a case after it would break the check
  // that follows.
  auto ev = Events();
  EXPECT_NE(
      std::find(ev.begin(), ev.end(), "log: exit-node: ignored — needs -mode tun, have socks"),
      ev.end());
  // The kill switch is TUN mode's: SOCKS mode says it has no effect.
  events_.clear();
  ASSERT_FALSE(RunArgs({"-server", "a:1", "-key", kKey, "-kill-switch"}, Full()));
  ev = Events();
  EXPECT_EQ(ev.back(), "RunSOCKS");
  EXPECT_NE(
      std::find(ev.begin(), ev.end(), "log: kill-switch: ignored — needs -mode tun, have socks"),
      ev.end());
  // Extra networks are not brought up in SOCKS mode; in TUN mode without a peer manager the
  // exit node is refused with its own line.
  events_.clear();
  // Without -coord-url the fake mesh leaves the peer manager null. The start still succeeds, and
  // the missing manager shows up as a log line.
  ASSERT_FALSE(RunArgs(
      {"-server", "a:1", "-key", kKey, "-mode", "tun", "-tun-dev", "utun5", "-exit-node"}, Full()));
  ev = Events();
  EXPECT_NE(
      std::find(ev.begin(), ev.end(), "log: exit-node: ignored — needs -coord to announce itself"),
      ev.end());
}

// A kill switch an earlier client left on is lifted by any start, before any option is
// checked; only a start whose TUN run will load its own keeps it for those rules to replace.
TEST_F(RunFixture, LeftoverKillSwitchIsLiftedBeforeTheOptionChecks) {
  const struct {
    std::vector<std::string> args;
    std::string recover, err;
  } cases[] = {
      {{"-mode", "tun"}, "RecoverKillSwitch release", "-server or -servers is required"},
      {{"-mode", "tun", "-kill-switch"},
       "RecoverKillSwitch keep",
       "-server or -servers is required"},
      {{"-kill-switch"}, "RecoverKillSwitch release", "-server or -servers is required"},
      {{"-mode", "tun", "-kill-switch", "-network-kind", "l2", "-server", "a:1"},
       "RecoverKillSwitch release",
       "key must be 32 bytes in hex (64 hex chars): give the server's key with -key or NV_KEY "
       "(after -login it is \"key\" in ~/.config/norvane-tunnel/vpn-config.json)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    events_.clear();
    Services s = Full();
    Of(s).RecoverKillSwitch = [this](bool keep) {
      Ev(std::string("RecoverKillSwitch ") + (keep ? "keep" : "release"));
    };
    // Each run is meant to fail at an option check. The recovery event can then be there only
    // because it came before that check.
    EXPECT_EQ(RunArgs(c.args, s).Message(), c.err);
    auto ev = Events();
    EXPECT_NE(std::find(ev.begin(), ev.end(), c.recover), ev.end());
  }
}

TEST_F(RunFixture, LoopbackAPIAddress) {
  const struct {
    std::vector<std::string> args;
    std::string api;  // empty: no API started
  } cases[] = {
      {{}, "127.0.0.1:0"},
      {{"-stats-addr", ""}, ""},
      {{"-stats-addr", "", "-status-addr", "127.0.0.1:9001"}, "127.0.0.1:9001"},
      {{"-stats-addr", "127.0.0.1:7", "-status-addr", "127.0.0.1:9001"}, "127.0.0.1:9001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    events_.clear();
    std::vector<std::string> args = {"-server", "a:1", "-key", kKey};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Services s = Full();
    ASSERT_FALSE(RunArgs(args, s));
    auto ev = Events();
    // There may be no such event, which is the expected result when the API is off, so the end
    // iterator is handled in the comparison below.
    auto it = std::find_if(ev.begin(), ev.end(),
                           [](const std::string& e) { return e.rfind("StartStatusAPI", 0) == 0; });
    // "StartStatusAPI " is 15 characters long, so what follows is the address.
    EXPECT_EQ(it == ev.end() ? "" : it->substr(15), c.api);
    // Without the status feature only a configured API is missing.
    s.status = nullptr;
    Error e = RunArgs(args, s);
    // An absent feature is an error just when the arguments ask for it: with the API off the same
    // start succeeds.
    EXPECT_EQ(e.Message(),
              c.api.empty() ? "" : "the loopback API (-stats-addr) is not available in this build");
  }
}

TEST_F(RunFixture, MissingFeaturesSayWhatIsMissing) {
  // All slots are null, so a start has to check a slot before using it and name what is absent.
  // The plain start gets as far as the transport, which shows that the steps before it get by
  // without their features.
  Services s;  // nothing wired
  EXPECT_EQ(RunArgs({"-server", "a:1", "-key", kKey}, s).Message(),
            "the tcp transport is not available in this build");
  EXPECT_EQ(RunArgs({"-gen-cert", "x"}, s).Message(),
            "gen-cert: certificate generation is not available in this build");
  EXPECT_EQ(RunArgs({"-login"}, s).Message(),
            "interactive login (-login) is not available in this build");
}

// Follows -gen-cert from the printed summary through its refusals to its rank among the one-shot
// modes.
TEST_F(RunFixture, GenCertPrintsSummaryAndEndsTheRun) {
  Services s = Full();
  Of(s).GenerateSelfSigned = [this](const std::string& cn, const std::string& crt,
                                const std::string& key) -> Result<std::string> {
    Ev("GenerateSelfSigned " + cn + " " + crt + " " + key);
    return std::string("sha256:00ff");
  };
  // The process id in the name keeps two test processes apart, and the folder is removed first in
  // case an earlier run with the same id left it behind.
  std::string dir = testing::TempDir() + "/gencert-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/keys");
  std::string p = dir + "/keys/client";
  // -mode tap and a log file in a folder that does not exist would each end a normal start.
  // Success shows that the certificate is made and the run ended before either is looked at.
  ASSERT_FALSE(RunArgs({"-gen-cert", p, "-mode", "tap", "-log-file", "/nonexistent/x"}, s));
  // The summary's server line names the test server's real flags and the file to give them.
  EXPECT_EQ(out_.str(), "Certificate : " + p +
                            ".crt\n"
                            "Key         : " +
                            p +
                            ".key\n"
                            "Server pin  : sha256:00ff\n"
                            "\n"
                            "Add to server: -client-ca " +
                            p +
                            ".crt -require-client-cert\n"
                            "Add to client: -tls -mtls-cert " +
                            p + ".crt -mtls-key " + p + ".key\n");
  // The certificate and key paths are the prefix with .crt and .key added. No other step is
  // recorded, so the client does not start after the summary.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"SetTokenOutPath ", "GenerateSelfSigned norvane-client " + p +
                                                              ".crt " + p + ".key"}));

  // Refused before anything is generated: a missing folder, and a key or certificate already
  // there (also a dangling link in its place).
  std::ofstream(dir + "/keys/old.key") << "KEY";
  // Just the certificate exists here and no key, so each of the two files has to be checked on its
  // own.
  std::ofstream(dir + "/keys/crtonly.crt") << "CRT";
  // The link points to nothing, so a check that follows links would call the name free and the key
  // would then be written through the link.
  std::filesystem::create_symlink(dir + "/nowhere", dir + "/keys/link.key");
  // A plain file where the folder should be must get its own message, not the advice to create the
  // folder.
  std::ofstream(dir + "/file") << "";
  const struct {
    std::string prefix, want;
  } refused[] = {
      {dir + "/nokeys/client", "gen-cert: folder " + dir +
                                   "/nokeys does not exist: create it "
                                   "first (mkdir -p " +
                                   dir + "/nokeys)"},
      {dir + "/file/client", "gen-cert: " + dir + "/file is not a folder"},
      {dir + "/keys/old", "gen-cert: " + dir +
                              "/keys/old.key already exists: not replacing it "
                              "(a key in use would stop working); remove it or choose another "
                              "prefix"},
      {dir + "/keys/crtonly", "gen-cert: " + dir +
                                  "/keys/crtonly.crt already exists: not "
                                  "replacing it (a key in use would stop working); remove it or "
                                  "choose another prefix"},
      {dir + "/keys/link", "gen-cert: " + dir +
                               "/keys/link.key already exists: not replacing "
                               "it (a key in use would stop working); remove it or choose "
                               "another prefix"},
  };
  for (const auto& c : refused) {
    events_.clear();
    EXPECT_EQ(RunArgs({"-gen-cert", c.prefix}, s).Message(), c.want);
    // SetTokenOutPath alone: the generator was not called, so the refusal came before anything
    // could be written.
    EXPECT_EQ(Events(), std::vector<std::string>{"SetTokenOutPath "}) << c.prefix;
  }
  // Reads the old key back to show that the refusal left its contents as they were.
  std::ifstream f(dir + "/keys/old.key");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "KEY");

  // A failure inside the generator must reach the caller with "gen-cert: " put in front of its own
  // text. The prefix used below is a free one, so the earlier checks pass.
  Of(s).GenerateSelfSigned = [](const std::string&, const std::string&,
                            const std::string&) -> Result<std::string> {
    return Error::New("open keys/client.crt: permission denied");
  };
  EXPECT_EQ(RunArgs({"-gen-cert", dir + "/keys/other"}, s).Message(),
            "gen-cert: open keys/client.crt: permission denied");
  std::filesystem::remove_all(dir);
  // An earlier one-shot mode wins over -gen-cert.
  Of(s).runLogin = [this](const std::string& server, bool tls) {
    Ev("runLogin " + server);
    return Error();
  };
  events_.clear();
  // Both one-shot modes are asked for, and -login has to be the one that runs.
  ASSERT_FALSE(RunArgs({"-gen-cert", "k", "-login", "-server", "api:443"}, s));
  EXPECT_EQ(Events().back(), "runLogin api:443");
}

// The configuration path is found before the options are parsed, and -join needs that path to know
// which file to write. This checks that the hook gets it.
TEST_F(RunFixture, JoinGetsThePreScannedConfigPath) {
  Services s = Full();
  std::string gotPath;
  Of(s).redeemJoin = [&](const std::string& link, const std::string& path, const std::string& dk,
                     bool skip) {
    gotPath = path;
    return Error();
  };
  std::string path = testing::TempDir() + "/join.toml";
  // Creates an empty file, so loading the configuration succeeds and the result depends on the
  // arguments alone.
  std::ofstream(path) << "";
  // Nothing after "--" is an option: the pre-scan may find the file there, but the start is
  // refused before the join runs, as for any word the options do not take.
  EXPECT_EQ(RunArgs({"-join", "norvanetunnel://join?x", "--", "-config", path}, s).Message(),
            "unexpected argument \"-config\" after \"--\": \"--\" ends the options and "
            "nv-client takes no other words (drop it to give the options after it)");
  // Still empty, so the join was refused before its hook ran and no network was joined on a
  // half-read command line.
  EXPECT_EQ(gotPath, "");
  ASSERT_FALSE(RunArgs({"-join", "l", "-config", path}, s));
  EXPECT_EQ(gotPath, path);
}

// Joining and leaving may name a file that does not exist yet, as on a new machine, while a normal
// start with the same path must fail.
TEST_F(RunFixture, JoinAndLeaveStartWithoutTheFileTheyWillWrite) {
  Services s = Full();
  int joins = 0, leaves = 0;
  Of(s).redeemJoin = [&](const std::string&, const std::string&, const std::string&, bool) {
    ++joins;
    return Error();
  };
  Of(s).leaveJoinedNetwork = [&](const std::string&, const std::string&, const std::string&, bool,
                             const std::string&) {
    ++leaves;
    return Error();
  };
  // The name is fixed, so the file is unlinked next in case an earlier run left one.
  std::string path = testing::TempDir() + "/fresh-machine.toml";
  ::unlink(path.c_str());
  EXPECT_FALSE(RunArgs({"-config", path, "-join", "norvanetunnel://join?token=t"}, s));
  EXPECT_FALSE(RunArgs({"-config", path, "-leave-network", "net"}, s));
  // One call each shows that both runs really reached their step and did not just end without an
  // error.
  EXPECT_EQ(joins, 1);
  EXPECT_EQ(leaves, 1);
  // Every other mode still needs the file it names.
  EXPECT_EQ(RunArgs({"-config", path, "-server", "a:1", "-key", kKey}, s).Message(),
            "config: open " + path + ": no such file or directory");
}

TEST_F(RunFixture, TomlWrongTypeEndsWithConfigError) {
  std::string path = testing::TempDir() + "/bad.toml";
  // The wrong type is on the second line, so the reported line number is checked as well as the
  // key's name.
  std::ofstream(path) << "server = \"a:1\"\nkill_switch = \"yes\"\n";
  // Uses the -config=path spelling, which the search for the configuration file must also accept,
  // besides the path as a separate word.
  Error e = RunArgs({"-config=" + path}, Full());
  EXPECT_EQ(e.Message(),
            "config: toml: line 2 (last key \"kill_switch\"): incompatible types: TOML value has "
            "type string; destination has type bool");
  // Not even SetTokenOutPath, which other runs record first, so the file is loaded before any
  // feature is touched.
  EXPECT_EQ(Events(), std::vector<std::string>{});  // nothing else ran
}

// Gives the same values in up to three places with different contents, to show the order: the
// command line beats the file, and the file beats the environment.
TEST_F(RunFixture, TomlAndEnvironmentPrecedenceThroughRun) {
  std::string path = testing::TempDir() + "/prec.toml";
  std::ofstream(path) << "server = \"toml:1\"\nkey = \"" << std::string(64, 'b')
                      << "\"\nmode = \"tun\"\ntun_dev = \"utun5\"\n";
  envvars_ = {{"NV_KEY", std::string(64, 'c')}};
  std::array<uint8_t, 32> key{};
  std::string mode, server;
  Services s = Full();
  // One body for both modes, since the runs below end in TUN or SOCKS depending on which source
  // wins. It copies the values out because the state belongs to the run.
  auto capture = [&](StartupState& st) {
    key = st.key;
    mode = st.mode;
    server = st.activeServer->Load();
    return Error();
  };
  Of(s).RunTUN = capture;
  s.doors = Doors(capture);
  ASSERT_FALSE(RunArgs({"-config", path}, s));
  EXPECT_EQ(key[0], 0xbb);  // the file beats NV_KEY
  EXPECT_EQ(mode, "tun");
  EXPECT_EQ(server, "toml:1");
  ASSERT_FALSE(RunArgs({"-config", path, "-mode", "socks", "-key", kKey, "-server", "f:1"}, s));
  // kKey decodes to 0xaa, the file's key to 0xbb and the one in NV_KEY to 0xcc, so the first byte
  // tells which source was used.
  EXPECT_EQ(key[0], 0xaa);
  EXPECT_EQ(mode, "socks");
  EXPECT_EQ(server, "f:1");
  ASSERT_FALSE(RunArgs({"-server", "f:1"}, s));
  EXPECT_EQ(key[0], 0xcc);  // no file: the environment
}

// The key and token variables must be gone after the start so that programs the client launches do
// not inherit them, while other variables stay.
TEST_F(RunFixture, SecretsLeaveTheEnvironmentOnceRead) {
  std::string path = testing::TempDir() + "/secret.toml";
  std::ofstream(path) << "key = \"" << std::string(64, 'b') << "\"\n";
  // Removes the name from the same map getenv reads, so what is left in the map afterwards is what
  // a child process would see.
  env_.unsetenv = [this](const char* n) { envvars_.erase(n); };
  std::array<uint8_t, 32> key{};
  std::string token;
  Services s = Full();
  s.doors = Doors([&](StartupState& st) {
    key = st.key;
    token = st.token->Load();
    return Error();
  });
  for (bool withFile : {false, true}) {
    SCOPED_TRACE(withFile ? "the file's key wins" : "from the environment");
    // Filled again for each pass, because the run before has removed two of the entries.
    envvars_ = {{"NV_KEY", std::string(64, 'c')}, {"NV_TOKEN", "env-token"}, {"HOME", "/h"}};
    std::vector<std::string> args = {"-server", "a:1"};
    if (withFile) args.insert(args.end(), {"-config", path});
    ASSERT_FALSE(RunArgs(args, s));
    EXPECT_EQ(key[0], withFile ? 0xbb : 0xcc);
    // The file holds no token, so the variable supplies it in both passes, even where the key
    // comes from the file.
    EXPECT_EQ(token, "env-token");
    // Gone even when the file's value won and the variable was never read.
    EXPECT_EQ(envvars_, (std::map<std::string, std::string>{{"HOME", "/h"}}));
  }
}

// Uses a file that does not exist yet for the access mode and one with old text for the
// truncation; the second run also writes JSON lines.
TEST_F(RunFixture, LogFileIsPrivateTruncatedAndGetsEveryLine) {
  std::string path = testing::TempDir() + "/client.log";
  // The old text gives the truncation something to remove.
  std::ofstream(path) << "old contents that must go\n";
  ::chmod(path.c_str(), 0600);
  std::string missing = testing::TempDir() + "/client-new.log";
  ::unlink(missing.c_str());
  Services s = Full();
  ASSERT_FALSE(
      RunArgs({"-server", "a:1", "-key", kKey, "-log-file", missing, "-replay-protect"}, s));
  struct stat sb {};
  ASSERT_EQ(::stat(missing.c_str(), &sb), 0);
  // Only the owner may read or write the new file. The mask drops the file-type bits that st_mode
  // also holds.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::stringstream content;
  content << std::ifstream(missing).rdbuf();
  // The search text starts with a blank, because in the file the line still has its date and time
  // in front.
  EXPECT_NE(content.str().find(" security: frame replay protection enabled"), std::string::npos);
  // Detaches the log file before the next run, so that later lines do not go on being written to
  // this one.
  log::SetExtraFd(-1);

  ASSERT_FALSE(RunArgs(
      {"-server", "a:1", "-key", kKey, "-log-file", path, "-log-json", "-replay-protect"}, s));
  log::SetExtraFd(-1);
  std::stringstream json;
  json << std::ifstream(path).rdbuf();
  EXPECT_EQ(json.str().find("old contents"), std::string::npos);
  // The first character of the file already belongs to a JSON line, so the format is switched
  // before the first line is written and no plain line comes ahead of it.
  EXPECT_EQ(json.str().rfind("{\"time\":\"", 0), 0u) << json.str();
  EXPECT_NE(
      json.str().find("\"level\":\"INFO\",\"msg\":\"security: frame replay protection enabled "
                      "(monotonic sequence counter)\"}\n"),
      std::string::npos)
      << json.str();
}

// A symbolic link must be refused, not followed, and a file that others could read must be
// narrowed before it is used as the log.
TEST_F(RunFixture, LogFileRefusesALinkAndNarrowsAnOlderFile) {
  std::string dir = testing::TempDir() + "/logfile-" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  // The link will point to victim, and wide is an ordinary file with too open a mode.
  std::string victim = dir + "/victim", link = dir + "/client.log", wide = dir + "/wide.log";
  std::ofstream(victim) << "must survive\n";
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  Services s = Full();
  Error e = RunArgs({"-server", "a:1", "-key", kKey, "-log-file", link}, s);
  EXPECT_EQ(e.Message(),
            "log-file: " + link + " is a symbolic link; give the path of the file itself");
  std::stringstream kept;
  kept << std::ifstream(victim).rdbuf();
  // Opening through the link would have emptied this file, so its text shows that the check came
  // before any truncation.
  EXPECT_EQ(kept.str(), "must survive\n");

  std::ofstream(wide) << "old\n";
  ::chmod(wide.c_str(), 0644);
  ASSERT_FALSE(RunArgs({"-server", "a:1", "-key", kKey, "-log-file", wide}, s));
  log::SetExtraFd(-1);
  struct stat sb {};
  ASSERT_EQ(::stat(wide.c_str(), &sb), 0);
  // The wider mask also covers the set-user, set-group and sticky bits, so the mode has to be
  // exactly 0600.
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
}

// A run with its own argument list replaces the process-wide one for its duration. It must put the
// old list back, also when it fails, and keep the program's name for the usage text.
TEST_F(RunFixture, RunRestoresTheProcessArgumentsAndNamesItself) {
  config::SetProcessArgs({"/usr/bin/nv-client", "-mode", "tun"});
  // Fails on purpose, because the way out through an error is the one that could easily skip
  // putting the list back.
  EXPECT_TRUE(RunArgs({"-bogus"}, Full()));
  EXPECT_EQ(config::ProcessArgs(),
            (std::vector<std::string>{"/usr/bin/nv-client", "-mode", "tun"}));
  EXPECT_EQ(err_.str(), "") << "the error is returned for the one fatal line, not printed";
  // Help comes back as an error value that callers can recognise with Is, although the listing
  // itself was printed normally.
  EXPECT_TRUE(RunArgs({"-h"}, Full()).Is(config::ErrHelp));
  EXPECT_EQ(out_.str().rfind("Usage of /usr/bin/nv-client:\n", 0), 0u);
  // No arguments at all: the program calls itself nv-client.
  // The listing asked for with -h is an answer: standard output, nothing on standard error.
  config::SetProcessArgs({});
  // Both buffers are emptied, because the check below looks at the very start of the output and
  // the first listing would still be there.
  err_.str("");
  out_.str("");
  EXPECT_TRUE(RunArgs({"-h"}, Full()).Is(config::ErrHelp));
  EXPECT_EQ(out_.str().rfind("Usage of nv-client:\n", 0), 0u);
  EXPECT_EQ(err_.str(), "");
  // Without a list, the process's own arguments after the first are used.
  config::SetProcessArgs({"nv", "-server", "p:1", "-key", kKey});
  // With no list given, "nv" is taken as the program name and parsing starts at -server. The
  // options stay available through CurrentOptions after the run has ended.
  ASSERT_FALSE(RunWith(std::nullopt, Full(), env_));
  EXPECT_EQ(CurrentOptions()->server, "p:1");
}

}  // namespace
}  // namespace nv::clientapp
