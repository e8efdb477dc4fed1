// The client's command-line options: one field per option, the table that defines them on a
// flag set (defaults from the TOML file, then NV_KEY/NV_TOKEN for -key/-token, then built in).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "client/config/client.h"
#include "client/config/flagset.h"

namespace nv::clientapp {

struct Options {
  std::string config;
  std::string mode;
  std::string socks;
  std::string server;
  std::string key;
  std::string transport;
  std::string wsPath;
  bool mux = false;
  std::string obfs;
  bool tls = false;
  bool tlsSkipVerify = false;
  std::string tlsFingerprint;
  std::string realityPublicKey;
  std::string realityShortID;
  std::string realityServerName;
  std::string realityFingerprint;
  std::string tunDev;
  std::string token;
  std::string tokenIn;
  std::string authURL;
  std::string networkID;
  std::string extraNetworks;
  std::string networkKind;
  std::string deviceKey;
  std::string identityKey;
  bool keyFirst = false;
  std::string httpProxy;
  std::string udpForward;
  std::string forward;
  std::string coordURL;
  std::string peerKey;
  bool logJSON = false;
  std::string logFile;
  bool killSwitch = false;
  bool rotateConns = false;
  bool blockTrackers = false;
  std::string bypassDomains;
  std::string exitNodeIP;
  bool exitNode = false;
  std::string exitNodeSubnet;
  bool allowManagedRoutes = false;
  std::string statsAddr;
  std::string statusAddr;
  std::string servers;
  std::string reportURL;
  std::string tokenOut;
  std::string accountUID;
  std::string discoveryURL;
  std::string clientID;
  std::string appVersion;
  std::string deviceName;
  std::string mtlsCert;
  std::string mtlsKey;
  std::string serverPins;
  bool replayProtect = false;
  std::string genCert;
  bool login = false;
  std::string join;
  std::string leaveNetwork;
  bool loginGoogle = false;
  bool authBootstrap = false;
  bool version = false;
};

// Reads an environment variable; nullopt when unset.
using GetenvFunc = std::function<std::optional<std::string>(const char* name)>;

// Defines every option on fs, in the client's documented order, bound to opts. A default is the
// TOML value when it is non-empty (a boolean when true), else the built-in one; -key and -token
// fall back to NV_KEY / NV_TOKEN between the two. Their defaults are secrets: the usage listing
// never shows them.
void DefineOptions(config::FlagSet& fs, Options& opts, const config::Client& toml,
                   const GetenvFunc& getenv);

}  // namespace nv::clientapp
