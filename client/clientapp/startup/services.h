// The seams between the start-up sequence and the packages it drives: a typed interface per
// feature, and single hooks for what belongs to none yet. Each is filled in by wiring.cpp once
// its package is part of the build; an absent one makes the step that needs it end the run with
// "<feature> is not available in this build", so nothing half-built ever looks as if it worked.
// Tests fill them with fakes that record the calls, to check the order of the steps.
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

// TLS settings and the one transport every dial uses.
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

struct Services {
  // One-shot modes. The join/leave hooks get the link or network id, the configuration path,
  // -device-key and -tls-skip-verify; the leave also -auth-url.
  std::function<Error(const std::string&, const std::string&, const std::string&, bool)> redeemJoin;
  std::function<Error(const std::string&, const std::string&, const std::string&, bool,
                      const std::string&)>
      leaveJoinedNetwork;
  std::function<Error(const std::string&server, bool tls)> runLogin, runLoginGoogle;
  // Creates an ECDSA P-256 self-signed certificate and key files; returns the key's pin.
  std::function<Result<std::string>(const std::string& cn, const std::string& certFile,
                                    const std::string& keyFile)>
      GenerateSelfSigned;

  // Process-wide sign-in settings. These only record values for the sign-in driver; without
  // it nothing reads them, so an empty hook is skipped.
  std::function<void(const std::string&)> SetTokenOutPath;
  std::function<void(bool)> SetKeyFirst;
  std::function<void(const PrivateKey&)> SetIdentityKey;
  // The resolver's cache-first switch (the last-known-good answer before any network lookup),
  // which TUN mode sets before each dial while full-tunnel routes outlive the connection. Without
  // it every reconnect to a server given by name first waits out lookups sent into the tunnel.
  std::function<void(bool)> SetCacheFirst;

  // Server list: discovery, selection and the client id.
  std::function<bool(const std::string& url)> IsTunnelOnlyDiscovery;
  std::function<std::vector<std::string>()> LoadServerList;
  std::function<std::vector<std::string>(const std::string& url, const std::string& transport)>
      FetchServerList;
  std::function<void(const std::vector<std::string>&)> SaveServerList;
  std::function<std::string(const std::vector<std::string>&, std::chrono::milliseconds)>
      FirstAvailable;
  // Without it the client id stays as given; only the prober uses it.
  std::function<std::string()> StableClientID;

  // Transport and TLS.
  std::shared_ptr<Transports> transports;  // null: no transport is part of the build
  std::function<Result<std::vector<uint8_t>>(const std::string&)> ParseRealityKey,
      ParseRealityShortID;
  std::function<Result<std::shared_ptr<TransportHandle>>(
      const std::vector<uint8_t>& pub, const std::vector<uint8_t>& shortID,
      const std::string& serverName, const std::string& fingerprint)>
      NewRealityClient;
  // Also returns the fingerprint profile's display name for the log line.
  std::function<Result<std::pair<std::shared_ptr<TransportHandle>, std::string>>(
      const std::string& transport, const std::string& fingerprint)>
      NewWithFingerprint;
  std::function<Error(StartupState&)> runAuthBootstrap;
  std::function<Result<ObfuscatorRef>(const std::string& name)> NewObfuscator;

  // Keys and token.
  std::function<Result<PrivateKey>(const std::string& path)> LoadOrGenerateKey;
  std::function<std::string(const PrivateKey&)> PubKeyHex;
  std::function<std::string(const std::string& pubKeyHex)> DeviceAddress;
  // An error only when the file may not be read at all (root and a file that is not its
  // folder owner's own): the start ends.
  std::function<Result<std::optional<PrivateKey>>(const std::string& path)> loadIdentityKey;
  std::function<Result<std::string>(const std::string& argToken, const std::string& path)>
      sessionToken;

  // Services beside the mode body. Each starts its own tasks and returns; an error ends the
  // run, so a hook returns one only for the fatal cases (a malformed -forward or -udp-forward,
  // an unreadable peer key) and logs the rest itself.
  // The traffic tracker (st.tracker). Only TUN mode and /usage read it, so without it the
  // tracker stays absent, which the relay accepts.
  std::function<std::shared_ptr<hostnet::UsageTracker>()> NewUsageTracker;
  std::shared_ptr<Mesh> mesh;  // null: no mesh peers in the build
  // The session status record with the active server and state "connecting". Read only by the
  // loopback API, the prober and TUN mode, each of which needs its own hook; skipped if absent.
  std::function<void(StartupState&)> MakeSessionStatus;
  // Only for a non-empty API address (st.apiAddr): listens ("stats: listening on %s", or
  // "stats: listen %s: %v" and no API) and serves the API.
  std::function<Error(StartupState&)> StartStatusAPI;
  // Only with a server list. Makes the migration queue (capacity 4) that its switch callback
  // feeds when -mode as parsed is "tun", and the prober. The start-up logs "probe: started".
  std::function<Error(StartupState&)> StartProber;
  // Only with -discovery-url; the start-up logs the "discovery: ... via the tunnel" line.
  std::function<Error(StartupState&)> StartDiscoveryRefresh;
  std::function<Error(StartupState&)> EnableExitNode;  // platform refusal is logged, not fatal

  // Lifts a kill switch that an earlier client left loaded, before any option is checked, so
  // that any start lifts it (keep: this run will load its own, which replaces it in one step).
  // Skipped when empty.
  std::function<void(bool keep)> RecoverKillSwitch;

  std::shared_ptr<LocalDoors> doors;  // null: none of them is part of the build

  // Mode bodies.
  std::function<Error(StartupState&)> RunTAP, InstallClientRoutes, RunTUN;
};

// The hooks of this build (wiring.cpp).
const Services& BuiltServices();

// "<feature> is not available in this build".
Error Unavailable(std::string_view feature);

}  // namespace nv::clientapp
