/*
 * Turns one table of options into definitions on a flag set. Each row ties an Options field to a
 * name, a help text and, where one exists, a getter for the matching value of the loaded
 * configuration. DefineOptions walks the rows once, works out a default for each and registers it
 * with the field's address; parsing the command line later overwrites the options that were given.
 * The configuration must therefore be loaded first, which runClient manages by finding its path in
 * the raw arguments, and the secret variables must still be set, as runClient removes them right
 * afterwards.
 */
#include "client/clientapp/startup/options.h"

#include <variant>

namespace nv::clientapp {
namespace {

using C = config::Client;

// One row per option. `toml` picks the configuration value that overrides the built-in
// default (absent for options without a key); `env` names the variable that comes between.
struct StringOpt {
  // A pointer to member, not to a string: the table refers to no particular Options object, and
  // DefineOptions joins the two with opts.*field.
  std::string Options::*field;
  // Written without the dash. String and boolean rows end up in the same flag set, so a name has
  // to be unique across both kinds.
  const char* name;
  // Must not be null, unlike toml and env: DefineOptions assigns it to a std::string without a
  // check, and that needs a valid C string.
  const char* builtin;
  // A plain function pointer, which a lambda without captures converts to. It returns a copy, so
  // DefineOptions can replace an empty result without touching the configuration. Null where the
  // file has no say, as for -token-in or -stats-addr.
  std::string (*toml)(const C&);
  const char* help;
  // Comes last with a null default so that rows without a variable can leave it out. Setting it
  // has two effects in DefineOptions: the variable is consulted, and the option is marked secret.
  // A row for an ordinary value would thus have its default hidden from the listing too.
  const char* env = nullptr;
};
// The row for a switch. There is no built-in column because the default is false unless the
// configuration says true, and no variable column because switches are not read from the
// environment.
struct BoolOpt {
  bool Options::*field;
  const char* name;
  // Null for switches that the configuration cannot turn on through this table, such as -login,
  // -version or -rotate-conns.
  bool (*toml)(const C&);
  const char* help;
};
using Row = std::variant<StringOpt, BoolOpt>;

// Expands to a getter for one configuration member. f may be a path: TS(Discovery.URL) returns
// c.Discovery.URL. The return type is deduced, so the member has to be exactly a std::string, or
// the lambda does not convert to the row's function pointer and the row fails to compile.
#define TS(f) [](const C& c) { return c.f; }
// Same body as TS, for BoolOpt rows. The name only tells the reader which kind is meant; the check
// that the member is a bool comes from the pointer type in the row.
#define TB(f) [](const C& c) { return c.f; }

// Row order is the order of definition. A getter need not share its field's name: deviceKey reads
// DeviceKeyPath, tls reads TLSEnable, reportURL reads Discovery.ReportURL. -config has no getter
// because the file it names is already loaded when the table is used. A new row also needs a field
// in Options and a higher count in options_test.cpp, which expects 62.
const Row kOptions[] = {
    StringOpt{&Options::config, "config", "", nullptr, "path to client TOML config file"},
    StringOpt{&Options::mode, "mode", "socks", TS(Mode), "client mode: socks | tun"},
    StringOpt{&Options::socks, "socks", "127.0.0.1:1080", TS(SocksAddr),
              "local SOCKS5 listen address (socks mode)"},
    StringOpt{&Options::server, "server", "", TS(Server), "server address (host:port)"},
    StringOpt{&Options::key, "key", "", TS(Key),
              "32-byte encryption key in hex (64 chars); use NV_KEY env var to hide from process "
              "list",
              "NV_KEY"},
    StringOpt{&Options::transport, "transport", "tcp", TS(Transport),
              "transport: tcp | ws | http2 | quic | quic+tcp | reality"},
    StringOpt{&Options::wsPath, "ws-path", "/", TS(WSPath),
              "WebSocket path for ws transport (e.g. /vpn)"},
    BoolOpt{&Options::mux, "mux", TB(Mux),
            "multiplex SOCKS connections over one session (yamux-style; ignored for quic)"},
    StringOpt{&Options::obfs, "obfs", "none", TS(Obfs),
              "obfuscation: none | padding | jitter | adaptive | noise (the server must use the "
              "same; jitter waits up to 50 ms before every frame, and tun mode sends a frame per "
              "packet: there it holds the tunnel to about 50 KB/s)"},
    BoolOpt{&Options::tls, "tls", TB(TLSEnable), "enable TLS"},
    BoolOpt{&Options::tlsSkipVerify, "tls-skip-verify", TB(TLSSkipVerify),
            "skip TLS certificate verification (for self-signed)"},
    StringOpt{&Options::tlsFingerprint, "tls-fingerprint", "", TS(TLSFingerprint),
              "browser TLS fingerprint to present: chrome120 | firefox120 | safari16 | ios | "
              "randomized (transport ws or http2 only; it brings its own TLS, so -tls is not "
              "needed)"},
    StringOpt{&Options::realityPublicKey, "reality-public-key", "", TS(RealityPublicKey),
              "REALITY server public key, unpadded URL-safe base64 (transport=reality)"},
    StringOpt{&Options::realityShortID, "reality-short-id", "", TS(RealityShortID),
              "REALITY short ID, hex-encoded up to 8 bytes (transport=reality)"},
    StringOpt{&Options::realityServerName, "reality-server-name", "", TS(RealityServerName),
              "REALITY SNI to present — must be one of the server's -reality-server-names "
              "(transport=reality)"},
    StringOpt{&Options::realityFingerprint, "reality-fingerprint", "", TS(RealityFingerprint),
              "REALITY ClientHello browser fingerprint: chrome | firefox | safari (empty = "
              "chrome)"},
    StringOpt{&Options::tunDev, "tun-dev", "", TS(TunDev),
              "TUN device name (tun mode); empty: the first free utunN"},
    StringOpt{&Options::token, "token", "", TS(Token),
              "accessToken from auth-service login response. Prefer -token-in: an argument is "
              "visible to every process on the machine, and while tokens carry no signature, "
              "holding one is being that user. The NV_TOKEN environment variable stands in for "
              "it when neither this nor the config file's token is set",
              "NV_TOKEN"},
    StringOpt{&Options::tokenIn, "token-in", "", nullptr,
              "file to read the session token from (the mirror of -token-out). What a GUI should "
              "use: the file is its own, mode 0600, and nothing about it reaches the process "
              "list"},
    StringOpt{&Options::authURL, "auth-url", "", TS(AuthURL),
              "the service -leave-network asks to revoke the membership (host:port or URL; -join "
              "records its link's server= as auth_url in -config; empty: the server's host on "
              "port 8445). Token renewal no longer uses it: it happens server-side"},
    StringOpt{&Options::networkID, "network-id", "", TS(NetworkID),
              "virtual network ID to join (multi-network servers only)"},
    StringOpt{&Options::extraNetworks, "extra-networks", "", TS(ExtraNetworks),
              "additional overlay networks to keep up at once (id or id:kind, comma-separated; "
              "overlay routes only)"},
    StringOpt{&Options::networkKind, "network-kind", "", TS(NetworkKind),
              "kind of -network-id: exit | mesh | l2 (l2 uses TAP on Linux)"},
    StringOpt{&Options::deviceKey, "device-key", "", TS(DeviceKeyPath),
              "path to Ed25519 private key file for keypair auth (generated on first run if "
              "absent)"},
    StringOpt{&Options::identityKey, "identity-key", "", nullptr,
              "path to an Ed25519 key identifying this device, generated on first run if absent; "
              "proved to the server before the token so two devices of one account get "
              "different addresses (ignored with -device-key, which already identifies the "
              "device)"},
    BoolOpt{&Options::keyFirst, "key-first", TB(KeyFirst),
            "sign in with the device identity key before trying the token; unknown key falls "
            "back to the token on the next attempt (enable after the fleet has bound the keys)"},
    StringOpt{&Options::httpProxy, "http-proxy", "", TS(HTTPProxy),
              "start an HTTP CONNECT proxy on this address (e.g. 127.0.0.1:8080)"},
    StringOpt{&Options::udpForward, "udp-forward", "", TS(UDPForward),
              "UDP port forward: localAddr:remoteAddr (e.g. "
              "127.0.0.1:51820:10.90.0.5:51820)"},
    StringOpt{&Options::forward, "forward", "", TS(Forward),
              "direct TCP port forward: localAddr:remoteHost:remotePort (e.g. "
              "127.0.0.1:8080:db.internal:5432)"},
    StringOpt{&Options::coordURL, "coord-url", "", TS(CoordURL),
              "P2P coordination server URL (e.g. http://server:9998); enables direct peer "
              "connections"},
    StringOpt{&Options::peerKey, "peer-key", "", TS(PeerKeyPath),
              "path to X25519 peer key file for per-pair ECDH (generated on first run; enables "
              "unique per-peer encryption)"},
    BoolOpt{&Options::logJSON, "log-json", TB(LogJSON), "emit logs as JSON (for log aggregators)"},
    StringOpt{&Options::logFile, "log-file", "", nullptr,
              "also write logs to this file — needed by GUI clients that launch an elevated "
              "(UAC) subprocess, since Windows doesn't allow redirecting stdout together with "
              "the runas verb"},
    BoolOpt{&Options::killSwitch, "kill-switch", TB(KillSwitch),
            "block all non-VPN traffic if the tunnel drops (tun mode only; requires root)"},
    BoolOpt{&Options::rotateConns, "rotate-conns", nullptr,
            "replace the connection to the server every 10–30 min or 100 MB–1 GB while in use, "
            "keeping the tunnel and its address (tun mode)"},
    BoolOpt{&Options::blockTrackers, "block-trackers", TB(BlockTrackers),
            "ask the server to answer NXDOMAIN for known tracker/analytics domains on this "
            "session's DNS queries (tun mode; server must be configured with "
            "-block-trackers-list, otherwise this is a no-op)"},
    StringOpt{&Options::bypassDomains, "bypass-domains", "", TS(BypassDomains),
              "comma-separated domains that bypass the tunnel entirely, e.g. amazon.com (tun "
              "mode only)"},
    StringOpt{&Options::exitNodeIP, "exit-node-ip", "", nullptr,
              "virtual IP of the exit node peer; routes all traffic through it (Linux only, "
              "requires -tun-dev)"},
    BoolOpt{&Options::exitNode, "exit-node", TB(ExitNode),
            "offer this device as the overlay's way out to the internet: announce it to coord "
            "and NAT peers' traffic (Linux only, requires root and -coord-url)"},
    StringOpt{&Options::exitNodeSubnet, "exit-node-subnet", "10.90.0.0/16", TS(ExitNodeSubnet),
              "overlay CIDR to NAT when -exit-node is set; the default covers every 10.90.N.0/24 "
              "the server hands out"},
    BoolOpt{&Options::allowManagedRoutes, "allow-managed-routes", TB(AllowManagedRoutes),
            "apply managed routes pushed by the coord server (Linux/macOS, requires root)"},
    StringOpt{&Options::statsAddr, "stats-addr", "127.0.0.1:0", nullptr,
              "address for the local HTTP API — /status, /bandwidth, /usage, /reach (site "
              "checks, tun mode) and /peers (with -coord-url); 127.0.0.1:0 picks any free port "
              "and logs it, empty disables the API unless -status-addr names one"},
    StringOpt{&Options::statusAddr, "status-addr", "", TS(StatusAddr),
              "address for the local HTTP API when it must be known in advance, e.g. "
              "127.0.0.1:9001 for a script or monitor that reads it (two clients on one machine "
              "need one each); overrides -stats-addr, empty means use it"},
    StringOpt{&Options::servers, "servers", "", nullptr,
              "comma-separated list of server addresses for auto-selection (overrides -server)"},
    StringOpt{&Options::reportURL, "report-url", "", TS(Discovery.ReportURL),
              "norvane-orch POST /v1/metrics endpoint (empty = disabled)"},
    StringOpt{&Options::tokenOut, "token-out", "", nullptr,
              "file to write a renewed session token to (0600) — GUIs pass a path in their own "
              "directory and delete the file after reading"},
    StringOpt{&Options::accountUID, "account-uid", "", nullptr,
              "run as root on behalf of this account (a user id): every file named by the "
              "other flags is read and written with its rights, never root's"},
    StringOpt{&Options::discoveryURL, "discovery-url", "", TS(Discovery.URL),
              "norvane-orch GET /v1/servers endpoint (empty = disabled)"},
    StringOpt{&Options::clientID, "client-id", "", TS(Discovery.ClientID),
              "stable client ID for norvane-orch metrics (auto-generated if empty)"},
    StringOpt{&Options::appVersion, "app-version", "", nullptr,
              "version of the app running this client, shown in the fleet console (default: "
              "this binary's commit)"},
    StringOpt{&Options::deviceName, "device-name", "", nullptr,
              "name of this device in the fleet console (default: the computer's name)"},
    StringOpt{&Options::mtlsCert, "mtls-cert", "", TS(MTLSCert),
              "client TLS certificate file for mTLS (requires -tls)"},
    StringOpt{&Options::mtlsKey, "mtls-key", "", TS(MTLSKey), "client TLS key file for mTLS"},
    StringOpt{&Options::serverPins, "server-pins", "", TS(ServerPins),
              "comma-separated sha256:<hex> pins for server cert SPKI (enables pin-only TLS "
              "verification)"},
    BoolOpt{&Options::replayProtect, "replay-protect", TB(ReplayProtect),
            "prepend monotonic sequence counter inside AEAD — must match server setting"},
    StringOpt{&Options::genCert, "gen-cert", "", nullptr,
              "generate a self-signed client cert; value is file prefix, e.g. keys/client → "
              "client.crt + client.key, then exit"},
    BoolOpt{&Options::login, "login", nullptr,
            "interactive login: POST server/auth/login, save token to "
            "~/.config/norvane-tunnel/token"},
    StringOpt{&Options::join, "join", "", nullptr,
              "redeem norvanetunnel://join?… into -config (writes overlay fields, then exits)"},
    StringOpt{&Options::leaveNetwork, "leave-network", "", nullptr,
              "drop overlay membership from -config and POST /join/leave (device-key proof) to "
              "the service -auth-url names, then exit; a network -config does not list is "
              "refused, and a leave the service did not confirm ends with status 1 (the file "
              "is changed all the same)"},
    BoolOpt{&Options::loginGoogle, "login-google", nullptr,
            "Google OAuth sign-in via browser (PKCE); requires GOOGLE_CLIENT_ID env var or "
            "~/.config/norvane-tunnel/google-client-id"},
    BoolOpt{&Options::authBootstrap, "auth-bootstrap", nullptr,
            "non-interactive login over -transport (e.g. reality, which a plain HTTP client "
            "can't dial): reads {\"email\",\"password\",\"totpCode\",\"sessionId\"} JSON from "
            "stdin, writes the login+config result as JSON to stdout, then exits"},
    BoolOpt{&Options::version, "version", nullptr, "print the version and exit"},
};

#undef TS
#undef TB

}  // namespace

// Uses toml and getenv only during the call and copies what it takes, so both may change
// afterwards; that is why runClient can wipe NV_KEY and NV_TOKEN directly after it. opts is
// different: fs holds the addresses of its fields, so it must stay in place until parsing is done.
// Call this before Parse, which otherwise would not know the options.
void DefineOptions(config::FlagSet& fs, Options& opts, const config::Client& toml,
                   const GetenvFunc& getenv) {
  for (const Row& row : kOptions) {
    if (const auto* s = std::get_if<StringOpt>(&row)) {
      std::string def = s->toml ? s->toml(toml) : "";
      // Asked only when the file gave nothing: with Key "tomlkey" NV_KEY is not looked up, with an
      // empty Key and NV_KEY "envkey" the default becomes "envkey". The test of getenv lets a
      // caller pass an empty function, whose call would throw std::bad_function_call. An unset
      // variable and one set to nothing both leave def empty.
      if (def.empty() && s->env && getenv) def = getenv(s->env).value_or("");
      // Has to follow the environment step: filled in earlier, a non-empty built-in value would
      // keep the variable from being consulted.
      if (def.empty()) def = s->builtin;
      fs.StringVar(&(opts.*(s->field)), s->name, std::move(def), s->help);
      // The default may by now be a real key or token, whether from the file or the variable, and
      // the listing would print it like the (default "socks") of -mode.
      if (s->env) fs.SetSecret(s->name);
    } else {
      // Row has two alternatives, so this one is certain here. A third row type would need a
      // branch of its own, as std::get throws std::bad_variant_access on a mismatch.
      const auto& b = std::get<BoolOpt>(row);
      // The null test comes first, so a switch without a getter is simply false and no null
      // pointer is called. False in the file and no value at all give the same default.
      fs.BoolVar(&(opts.*(b.field)), b.name, b.toml && b.toml(toml), b.help);
    }
  }
}

}  // namespace nv::clientapp
