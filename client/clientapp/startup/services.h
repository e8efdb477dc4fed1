// The seams between the start-up sequence and the packages it drives: a typed interface per
// feature. Each is filled in by wiring.cpp once its package is part of the build; an absent one
// makes the step that needs it end the run with "<feature> is not available in this build", so
// nothing half-built ever looks as if it worked. Tests fill them with fakes that record the
// calls, to check the order of the steps.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/clientapp/startup/options.h"
#include "client/config/client.h"
#include "client/hostnet/hostnet.h"
#include "common/error.h"

namespace nv::obfs {
class Obfuscator;
}

namespace nv::clientapp {

// Handles the start-up passes on without looking inside: the wiring derives from each to hold
// its package's own type, and tests use the bare bases.
struct Handle {
  virtual ~Handle() = default;
};
struct TransportHandle : Handle {};    // the one transport every dial uses
struct TLSHandle : Handle {};          // TLS client settings under construction
struct PeerManagerHandle : Handle {};  // the mesh peer manager
struct ProberHandle : Handle {};       // the server prober
using ObfuscatorRef = std::shared_ptr<const obfs::Obfuscator>;
using PrivateKey = std::array<uint8_t, 64>;  // Ed25519 seed followed by the public key

// A value replaced atomically as a whole and read from any task.
template <typename T>
class Holder {
 public:
  explicit Holder(T v = T()) : v_(std::move(v)) {}
  T Load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return v_;
  }
  void Store(T v) {
    std::lock_guard<std::mutex> lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T v_;
};

// What the start-up has built so far; the hooks of the later steps read it and add to it.
struct StartupState {
  Options* opts = nullptr;
  const config::Client* toml = nullptr;
  std::string configPath;            // -config, else the pre-scan's result
  std::vector<std::string> servers;  // the server list (step 4/5)
  std::shared_ptr<Holder<std::string>> activeServer;
  std::string clientID;
  std::array<uint8_t, 32> key{};
  std::vector<std::string> pins;
  std::shared_ptr<TransportHandle> transport;
  ObfuscatorRef obfuscator;
  std::shared_ptr<Holder<std::optional<PrivateKey>>> deviceKey;
  std::shared_ptr<Holder<std::string>> token;
  std::shared_ptr<tunnel::ByteCounters> counters;
  std::shared_ptr<hostnet::UsageTracker> tracker;
  std::string apiAddr;  // -status-addr, else -stats-addr; empty: no loopback API
  std::shared_ptr<PeerManagerHandle> peers;
  std::shared_ptr<ProberHandle> prober;
  std::string mode;  // -mode, then possibly "tap" from -network-kind
  // Extra overlay networks left after dropping the primary one: (id, kind) pairs.
  std::vector<std::pair<std::string, std::string>> extras;
  // Run when the mode body returns (exit-node forwarding and routes are undone).
  std::vector<std::function<void()>> onModeExit;
};

// Runs mode-exit hooks, the last registered first.
inline void RunModeExit(const std::vector<std::function<void()>>& hooks) {
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

// TLS settings, the one transport every dial uses and the obfuscator over it.
class Transports {
 public:
  virtual ~Transports() = default;
  virtual Result<std::vector<std::string>> ParsePins(const std::string& text) = 0;
  virtual std::shared_ptr<TLSHandle> TLSClient(bool skipVerify) = 0;
  virtual Error AddClientCert(TLSHandle& tls, const std::string& cert, const std::string& key) = 0;
  virtual void AddServerPins(TLSHandle& tls, const std::vector<std::string>& pins) = 0;
  virtual Result<std::shared_ptr<TransportHandle>> NewTransport(const std::string& name,
                                                                std::shared_ptr<TLSHandle> tls,
                                                                const std::string& wsPath) = 0;
  // -mux: one multiplexed carrier per server address around the chosen transport.
  virtual std::shared_ptr<TransportHandle> Mux(std::shared_ptr<TransportHandle> t) = 0;
  virtual Result<ObfuscatorRef> NewObfuscator(const std::string& name) = 0;
};

// Mesh peers, the routes that follow the coordination server and the extra overlay networks.
class Mesh {
 public:
  virtual ~Mesh() = default;
  // With -peer-key or -coord-url: loads the peer key; with -coord-url makes the peer manager
  // (st.peers; left null when it fails to start, which is logged, not fatal).
  virtual Error StartPeers(StartupState& st) = 0;
  // Only with a peer manager (and, for exit-node routes, an empty -exit-node-ip and -mode tun).
  virtual Error StartManagedRoutes(StartupState& st) = 0;
  virtual Error StartExitNodeRoutes(StartupState& st) = 0;
  // -extra-networks as (id, kind) pairs.
  virtual std::vector<std::pair<std::string, std::string>> ParseExtraNetworks(
      const std::string& list) = 0;
  virtual Error StartExtraOverlays(StartupState& st) = 0;
};

// The local doors into the tunnel: SOCKS mode and the listeners that run beside any mode.
class LocalDoors {
 public:
  virtual ~LocalDoors() = default;
  // The mode body of -mode socks.
  virtual Error RunSOCKS(StartupState& st) = 0;
  // Called only when their option is set; each makes the tunnel dial function over the state.
  virtual Error StartHTTPProxy(StartupState& st) = 0;
  virtual Error StartForward(StartupState& st) = 0;
  virtual Error StartUDPForward(StartupState& st) = 0;
};

// The one-shot modes: each does its work and ends the run. The join and leave get the link or
// network id, the configuration path, -device-key and -tls-skip-verify; the leave also -auth-url.
class OneShots {
 public:
  virtual ~OneShots() = default;
  virtual Error RedeemJoin(const std::string& link, const std::string& configPath,
                           const std::string& deviceKey, bool skipVerify) = 0;
  virtual Error LeaveJoinedNetwork(const std::string& networkID, const std::string& configPath,
                                   const std::string& deviceKey, bool skipVerify,
                                   const std::string& authURL) = 0;
  virtual Error RunLogin(const std::string& server, bool tls) = 0;
  virtual Error RunLoginGoogle(const std::string& server, bool tls) = 0;
  // Creates an ECDSA P-256 self-signed certificate and key files; returns the key's pin.
  virtual Result<std::string> GenerateSelfSigned(const std::string& cn, const std::string& certFile,
                                                 const std::string& keyFile) = 0;
};

// How this client signs in: the process-wide sign-in settings, the device and identity keys, the
// session token and the one-shot sign-in exchange.
class Account {
 public:
  virtual ~Account() = default;
  // These only record values for the sign-in driver.
  virtual void SetTokenOutPath(const std::string& path) = 0;
  virtual void SetKeyFirst(bool on) = 0;
  virtual void SetIdentityKey(const PrivateKey& key) = 0;
  virtual Result<PrivateKey> LoadOrGenerateKey(const std::string& path) = 0;
  virtual std::string PubKeyHex(const PrivateKey& key) = 0;
  virtual std::string DeviceAddress(const std::string& pubKeyHex) = 0;
  // An error only when the file may not be read at all (root and a file that is not its
  // folder owner's own): the start ends.
  virtual Result<std::optional<PrivateKey>> LoadIdentityKey(const std::string& path) = 0;
  virtual Result<std::string> SessionToken(const std::string& argToken,
                                           const std::string& path) = 0;
  // -auth-bootstrap: the sign-in exchange over the start-up's transport to the settled server.
  virtual Error RunAuthBootstrap(StartupState& st) = 0;
};

// The server list: discovery, the choice of the first server, and the prober and discovery
// refresh that follow the list once the session runs.
class ServerList {
 public:
  virtual ~ServerList() = default;
  virtual bool IsTunnelOnlyDiscovery(const std::string& url) = 0;
  virtual std::vector<std::string> Load() = 0;
  virtual std::vector<std::string> Fetch(const std::string& url, const std::string& transport) = 0;
  virtual void Save(const std::vector<std::string>& list) = 0;
  virtual std::string FirstAvailable(const std::vector<std::string>& servers,
                                     std::chrono::milliseconds limit) = 0;
  // Only the prober reads the client id.
  virtual std::string StableClientID() = 0;
  // Only with a list. Makes the migration queue (capacity 4) that its switch callback feeds when
  // -mode as parsed is "tun", and the prober. The start-up logs "probe: started".
  virtual Error StartProber(StartupState& st) = 0;
  // Only with -discovery-url; the start-up logs the "discovery: ... via the tunnel" line.
  virtual Error StartDiscoveryRefresh(StartupState& st) = 0;
};

// Our own TLS 1.3 client: REALITY and the browser-fingerprinted TLS of ws and http2 (neither
// takes the TLS settings of -tls).
class OwnTLS {
 public:
  virtual ~OwnTLS() = default;
  virtual Result<std::vector<uint8_t>> ParseRealityKey(const std::string& text) = 0;
  virtual Result<std::vector<uint8_t>> ParseRealityShortID(const std::string& text) = 0;
  virtual Result<std::shared_ptr<TransportHandle>> NewRealityClient(
      const std::vector<uint8_t>& pub, const std::vector<uint8_t>& shortID,
      const std::string& serverName, const std::string& fingerprint) = 0;
  // Also returns the fingerprint profile's display name for the log line.
  virtual Result<std::pair<std::shared_ptr<TransportHandle>, std::string>> NewWithFingerprint(
      const std::string& transport, const std::string& fingerprint) = 0;
};

// What the session tells about itself: the traffic tracker, the session record and the loopback
// API that serves both.
class Status {
 public:
  virtual ~Status() = default;
  // The traffic tracker (st.tracker). Only TUN mode and /usage read it; the relay accepts none.
  virtual std::shared_ptr<hostnet::UsageTracker> NewUsageTracker() = 0;
  // The session record with the active server and state "connecting", read by the loopback
  // API, the prober and TUN mode.
  virtual void MakeSessionStatus(StartupState& st) = 0;
  // Only for a non-empty API address (st.apiAddr): listens ("stats: listening on %s", or
  // "stats: listen %s: %v" and no API) and serves the API.
  virtual Error StartStatusAPI(StartupState& st) = 0;
};

// The modes that carry whole packets (TUN, TAP) and what they change on the host.
class TunnelModes {
 public:
  virtual ~TunnelModes() = default;
  // Lifts a kill switch that an earlier client left loaded, before any option is checked, so
  // that any start lifts it (keep: this run will load its own, which replaces it in one step).
  virtual void RecoverKillSwitch(bool keep) = 0;
  // A platform refusal is logged, not fatal.
  virtual Error EnableExitNode(StartupState& st) = 0;
  virtual Error InstallClientRoutes(StartupState& st) = 0;
  virtual Error RunTUN(StartupState& st) = 0;
  // Reached only where the platform offers a TAP device (the start-up refuses it here).
  virtual Error RunTAP(StartupState& st) = 0;
};

// The features of this build. A null one is not part of it: a step that needs it ends the run
// with "<feature> is not available in this build", and a step that only adds to a run (a
// setting recorded, the session record) is skipped. Services beside the mode body start their
// own tasks and return; an error ends the run, so they return one only for the fatal cases (a
// malformed -forward or -udp-forward, an unreadable peer key) and log the rest themselves.
struct Services {
  std::shared_ptr<OneShots> oneShots;
  std::shared_ptr<Account> account;
  std::shared_ptr<ServerList> serverList;
  std::shared_ptr<Transports> transports;
  std::shared_ptr<OwnTLS> ownTLS;
  std::shared_ptr<Status> status;
  std::shared_ptr<Mesh> mesh;
  std::shared_ptr<LocalDoors> doors;
  std::shared_ptr<TunnelModes> modes;
};

// The hooks of this build (wiring.cpp).
const Services& BuiltServices();

// "<feature> is not available in this build".
Error Unavailable(std::string_view feature);

}  // namespace nv::clientapp
