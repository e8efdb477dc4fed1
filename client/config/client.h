// The client's TOML configuration file: defaults for most command-line options, the server
// list, and the prober and discovery settings that have no option of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace nv::config {

// Table [probe]: handed to the prober unchanged; zero means the prober's own default.
struct ProbeConfig {
  int64_t IntervalSec = 0;
  double SwitchDelta = 0;
  int64_t MinSwitchSec = 0;
  int64_t TimeoutMs = 0;
  // Where the internet check dials ("host:port") and the what-is-my-IP URL; empty: the prober's
  // built-in public ones.
  std::vector<std::string> InternetTargets;
  std::string PublicIPURL;
};

// Table [discovery].
struct DiscoveryConfig {
  std::string URL;
  int64_t RefreshSec = 0;
  std::string ReportURL;
  std::string ClientID;
};

// Table [mesh]: outside addresses and timings of the direct peer paths. Every outside address
// is a setting so that tests never reach a public server.
struct MeshConfig {
  // STUN servers ("host:port"); absent: the built-in public list, an empty list: none.
  std::optional<std::vector<std::string>> STUNServers;
  // Seconds between rekeys of a direct path; zero: the built-in five minutes.
  int64_t RekeySec = 0;
};

// The file's top-level keys. Every key is optional; an absent key leaves its zero value,
// which means "keep the option's built-in default".
struct Client {
  std::string Server;
  std::vector<std::string> Servers;
  std::string Key;
  std::string Mode;
  std::string Transport;
  std::string WSPath;
  bool Mux = false;
  std::string Obfs;
  bool TLSEnable = false;
  bool TLSSkipVerify = false;
  std::string TLSFingerprint;
  std::string RealityPublicKey;
  std::string RealityShortID;
  std::string RealityServerName;
  std::string RealityFingerprint;
  std::string Token;
  std::string AuthURL;
  std::string NetworkID;
  std::string ExtraNetworks;
  std::string NetworkKind;
  std::string DeviceKeyPath;
  std::string SocksAddr;
  std::string TunDev;
  bool KillSwitch = false;
  bool BlockTrackers = false;
  std::string BypassDomains;
  std::string HTTPProxy;
  std::string UDPForward;
  std::string Forward;
  std::string CoordURL;
  bool ExitNode = false;
  std::string ExitNodeSubnet;
  std::string PeerKeyPath;
  bool AllowManagedRoutes = false;
  ProbeConfig Probe;
  DiscoveryConfig Discovery;
  MeshConfig Mesh;
  std::string MTLSCert;
  std::string MTLSKey;
  std::string ServerPins;
  bool ReplayProtect = false;
  bool LogJSON = false;
  std::string StatusAddr;
  bool KeyFirst = false;
  // Keys of the file that are none of the above ("section.key" inside a table), sorted; the
  // start-up names them.
  std::vector<std::string> UnknownKeys;
};

// Reads and decodes the file at path. An empty path gives the all-zero record. Unreadable
// files, TOML syntax errors and values of the wrong type are errors (the caller prefixes
// "config: "); keys the record does not list are only listed in UnknownKeys.
Result<Client> LoadClient(const std::string& path);

// Decodes TOML text; `origin` names the source in error messages.
Result<Client> DecodeClient(std::string_view toml_text, const std::string& origin);

}  // namespace nv::config
