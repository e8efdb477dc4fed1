// The start-up sequence between option parsing and the mode body. Its order is part of the
// interface: the application reads several of the lines logged here, and each later step
// receives what the earlier ones built. Nothing is started before the log set-up (step 3).
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <ostream>

#include "client/auth/account.h"
#include "client/clientapp/startup/run.h"
#include "client/clientapp/startup/start_checks.h"
#include "client/tunnel/relay.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/strings.h"

namespace nv::clientapp {
namespace {

constexpr std::chrono::milliseconds kFirstAvailableTimeout{3000};

// The cast to unsigned char matters: std::tolower is undefined for a negative int, and a plain
// char holding a byte above 127 may be negative.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns 0 to 15 for a digit of either case and -1 for any other character; DecodeKey relies on
// the negative value to refuse a key.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's "open <path>: <reason>" for a failed open.
Error OpenError(const std::string& path, int err) {
  std::string text = std::strerror(err);
  // strerror starts with a capital and Go's text does not: "Permission denied" becomes "open
  // x.log: permission denied".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New("open " + path + ": " + text);
}

// -gen-cert writes prefix.crt and prefix.key: a key already there may be the one a server
// trusts, so it is never replaced, and a missing folder is named as such.
Error CheckCertTargets(const std::string& prefix) {
  // A prefix without a slash, such as "client", has an empty parent path; it means the current
  // folder, so the folder check is skipped.
  std::filesystem::path folder = std::filesystem::path(prefix).parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    if (std::filesystem::exists(folder, ec)) return Errorf("{} is not a folder", folder.string());
    return Errorf("folder {} does not exist: create it first (mkdir -p {})", folder.string(),
                  folder.string());
  }
  // Both names are checked before anything is generated, so a leftover .crt alone also stops the
  // run and no half-new pair is written.
  for (const char* ext : {".key", ".crt"}) {
    std::string path = prefix + ext;
    // symlink_status looks at the name itself and does not follow it, so a link whose target is
    // missing still counts as an existing file.
    auto st = std::filesystem::symlink_status(path, ec);
    if (!ec && st.type() != std::filesystem::file_type::not_found) {
      return Errorf(
          "{} already exists: not replacing it (a key in use would stop working); "
          "remove it or choose another prefix",
          path);
    }
  }
  return {};
}

#ifndef NV_VERSION
// Used when the build does not define NV_VERSION; -version then prints "nv-client unknown".
#define NV_VERSION "unknown"
#endif

// Runs at most one of the options that do a single job and then end the process. The tests go in
// order and the first match wins: with -join and -login both given, only the join runs. *ran stays
// true on every early return, failed ones included, and becomes false only when no such option was
// given; startClient goes on with the start only in that last case.
Error OneShot(StartupState& st, const Services& svc, const RunEnv& env, bool* ran) {
  const Options& o = *st.opts;
  *ran = true;
  // Tested before the one-shot service is looked at, so -version works in a build that has none.
  if (o.version) {
    if (env.out != nullptr) *env.out << "nv-client " << NV_VERSION << "\n" << std::flush;
    return {};
  }
  OneShots* one = svc.oneShots.get();
  if (!o.join.empty()) {
    if (!one) return Unavailable("joining a network (-join)");
    return one->RedeemJoin(o.join, st.configPath, o.deviceKey, o.tlsSkipVerify);
  }
  if (!o.leaveNetwork.empty()) {
    if (!one) return Unavailable("leaving a network (-leave-network)");
    return one->LeaveJoinedNetwork(o.leaveNetwork, st.configPath, o.deviceKey, o.tlsSkipVerify,
                                   o.authURL);
  }
  if (o.login) {
    if (!one) return Unavailable("interactive login (-login)");
    return one->RunLogin(o.server, o.tls);
  }
  if (o.loginGoogle) {
    if (!one) return Unavailable("Google sign-in (-login-google)");
    return one->RunLoginGoogle(o.server, o.tls);
  }
  if (!o.genCert.empty()) {
    const std::string& p = o.genCert;
    if (!one) return Error::Wrap("gen-cert", Unavailable("certificate generation"));
    if (Error e = CheckCertTargets(p)) return Error::Wrap("gen-cert", e);
    // On success the result holds the pin printed below as "Server pin"; the key and certificate
    // go to the two paths CheckCertTargets has just found free.
    auto pin = one->GenerateSelfSigned("norvane-client", p + ".crt", p + ".key");
    if (!pin.ok()) return Error::Wrap("gen-cert", pin.error());
    // The certificate is self-signed: a server trusts it by taking it as its own client CA.
    *env.out << "Certificate : " << p << ".crt\n"
             << "Key         : " << p << ".key\n"
             << "Server pin  : " << *pin << "\n"
             << "\n"
             << "Add to server: -client-ca " << p << ".crt -require-client-cert\n"
             << "Add to client: -tls -mtls-cert " << p << ".crt -mtls-key " << p << ".key\n";
    env.out->flush();
    return {};
  }
  *ran = false;
  return {};
}

// Opens the extra log file, if one is asked for, and then picks the line format. The file is
// truncated, so it holds one run only. Failures are returned, not logged, because the log is what
// is being set up.
Error SetUpLog(const Options& o) {
  if (!o.logFile.empty()) {
    // A link planted at the path would have a root client truncate and write the file it
    // points to: the path must be the file itself.
    int fd = ::open(o.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // With O_NOFOLLOW, open fails with ELOOP when the last part of the path is a link. The bare
    // system text would speak of too many levels of links, so this case gets its own message.
    if (fd < 0 && errno == ELOOP) {
      return Errorf("log-file: {} is a symbolic link; give the path of the file itself", o.logFile);
    }
    if (fd < 0) return Error::Wrap("log-file", OpenError(o.logFile, errno));
    // The log names servers and sites: an older file keeps no wider mode than a new one gets.
    // Devices (/dev/null) are left as they are.
    struct stat sb {};
    // The 0600 passed to open applies only when the file is created. An existing file with mode
    // 0644 gets here, differs from 0600 and is narrowed; one that is already 0600 needs no call.
    // The 07777 mask drops the file-type bits but keeps the set-id and sticky bits in the
    // comparison.
    if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && (sb.st_mode & 07777) != 0600 &&
        ::fchmod(fd, 0600) != 0) {
      // close may overwrite errno, so the reason for the failed fchmod is saved first.
      int err = errno;
      ::close(fd);
      return Errorf("log-file: chmod {}: {}", o.logFile, std::strerror(err));
    }
    // Stays open for the life of the process: every later line, the fatal one too, goes there.
    log::SetExtraFd(fd);
  }
  if (o.logJSON) log::SetJSON(true);
  return {};
}

// Whether the mode body will be TUN mode (the mode that uses -kill-switch).
bool RunsTUN(const Options& o) {
  // Asked by startClient before st.mode exists, so it has to agree with the rule in StartServices
  // that turns the kinds l2 and tap into TAP mode. Change both together: " L2 " is trimmed and
  // lowered here just as it is there.
  std::string kind = Lower(std::string(TrimSpace(o.networkKind)));
  return o.mode == "tun" && kind != "l2" && kind != "tap";
}

// Steps 4 to 6: the server list and the initial server.
Error SettleServer(StartupState& st, const Services& svc) {
  Options& o = *st.opts;
  // -servers replaces the configuration file's list as a whole; the two are not merged. Discovery
  // below is used only when the list is still empty after this.
  st.servers = o.servers.empty() ? st.toml->Servers : SplitCSV(o.servers);
  ServerList* list = svc.serverList.get();
  if (!o.discoveryURL.empty() && st.servers.empty()) {
    if (!list) return Unavailable("server discovery (-discovery-url)");
    // Such a discovery address answers only through the tunnel, which is not up yet, so no fetch
    // is tried here. The list saved by the last session is used, or none, and
    // StartDiscoveryRefresh gets its turn later.
    if (list->IsTunnelOnlyDiscovery(o.discoveryURL)) {
      auto cached = list->Load();
      if (!cached.empty()) {
        log::Printf(
            "discovery: {} server(s) from the last session (orch answers through the tunnel; "
            "will refresh once connected)",
            cached.size());
        st.servers = std::move(cached);
      } else {
        log::Print("discovery: nothing cached yet — will fetch through the tunnel once connected");
      }
    } else if (auto fetched = list->Fetch(o.discoveryURL, o.transport); !fetched.empty()) {
      // The list is saved and counted before the move below empties it. This saved copy is what
      // Load returns in a later start when the service cannot be reached.
      list->Save(fetched);
      log::Printf("discovery: loaded {} servers from {}", fetched.size(), o.discoveryURL);
      st.servers = std::move(fetched);
    } else if (auto cached = list->Load(); !cached.empty()) {
      log::Printf("discovery: {} unreachable — using {} server(s) cached from the last session",
                  o.discoveryURL, cached.size());
      st.servers = std::move(cached);
    }
  }
  std::string server = o.server;
  // A non-empty list takes precedence over -server: the address FirstAvailable returns replaces
  // it. When discovery gave nothing, the list is empty and -server is used unchanged.
  if (!st.servers.empty()) {
    if (!list) return Unavailable("server selection from a list");
    server = list->FirstAvailable(st.servers, kFirstAvailableTimeout);
    log::Printf("servers: {} in list, initial={}", st.servers.size(), server);
  }
  // Reached with an empty value when there is neither a list nor -server, for instance when
  // discovery failed and nothing was cached; the start ends here rather than dialling an empty
  // address.
  if (server.empty()) return Error::New("-server or -servers is required");
  st.activeServer = std::make_shared<Holder<std::string>>(server);
  return {};
}

// Step 8: the tunnel key; the option's text is wiped once decoded.
Error DecodeKey(StartupState& st) {
  Options& o = *st.opts;
  // An -auth-bootstrap run ends in startClient right after the transport is built, so -key is
  // neither required nor checked for it.
  if (o.authBootstrap) {
    st.key.fill(0);
    return {};
  }
  // The key is the server's (the service hands it over at sign-in): a freshly made one could
  // never connect.
  const Error bad = Error::New(
      "key must be 32 bytes in hex (64 hex chars): give the server's key with -key or NV_KEY "
      "(after -login it is \"key\" in ~/.config/norvane-tunnel/vpn-config.json)");
  // The length is checked first, which keeps the indexes 2 * i and 2 * i + 1 below, 63 at most,
  // inside the text.
  if (o.key.size() != 64) return bad;
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexDigit(o.key[2 * i]), lo = HexDigit(o.key[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // A bad digit may turn up after some bytes are decoded; the partial key is cleared so that
      // no part of it stays behind in st.key.
      st.key.fill(0);
      return bad;
    }
    // The first digit is the high half of the byte: "a3" gives hi 10 and lo 3, and 10 << 4 | 3 is
    // 163, or 0xa3.
    st.key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // clear() alone only sets the length to zero and leaves the characters in the buffer, so they
  // are overwritten first.
  std::fill(o.key.begin(), o.key.end(), '0');
  o.key.clear();
  return {};
}

// Steps 9 and 10: pins and the transport.
Error BuildTransport(StartupState& st, const Services& svc) {
  // There are three ways to build st.transport, tried in this order: REALITY, a browser TLS
  // fingerprint, then the named transport with optional TLS. The first two return from their own
  // block, so the code after them runs only when neither was asked for.
  Options& o = *st.opts;
  if (!o.serverPins.empty()) {
    if (!svc.transports) return Unavailable("server pins (-server-pins)");
    auto pins = svc.transports->ParsePins(o.serverPins);
    if (!pins.ok()) return Error::Wrap("server-pins", pins.error());
    st.pins = std::move(*pins);
    // This changes the option itself, so the TLS block further down sees -tls as given. A
    // fingerprint already brings its own TLS, hence the second condition.
    if (!st.pins.empty() && !o.tls && o.tlsFingerprint.empty()) {
      log::Print("server-pins: auto-enabling TLS for certificate pinning");
      o.tls = true;
    }
  }
  if (o.transport == "reality") {
    if (!svc.ownTLS) return Unavailable("the REALITY transport");
    auto pub = svc.ownTLS->ParseRealityKey(o.realityPublicKey);
    if (!pub.ok()) return Error::Wrap("reality-public-key", pub.error());
    auto sid = svc.ownTLS->ParseRealityShortID(o.realityShortID);
    if (!sid.ok()) return Error::Wrap("reality-short-id", sid.error());
    // The key and the short ID are parsed first, so with several bad REALITY options the error
    // names the key, then the short ID, then the missing server name.
    if (o.realityServerName.empty()) {
      return Error::New("reality-server-name is required for transport=reality");
    }
    auto t = svc.ownTLS->NewRealityClient(*pub, *sid, o.realityServerName, o.realityFingerprint);
    if (!t.ok()) return t.error();
    st.transport = std::move(*t);
    // An empty -reality-fingerprint is the REALITY client's default: the line names it.
    log::Printf("reality: server-name={} fingerprint={}", o.realityServerName,
                o.realityFingerprint.empty() ? "chrome" : o.realityFingerprint);
    return {};
  }
  if (!o.tlsFingerprint.empty()) {
    if (!svc.ownTLS) return Unavailable("browser TLS fingerprints (-tls-fingerprint)");
    auto t = svc.ownTLS->NewWithFingerprint(o.transport, o.tlsFingerprint);
    if (!t.ok()) return t.error();
    // The first half of the result is the transport; the second is only used to complete the log
    // line.
    st.transport = std::move(t->first);
    log::Printf("TLS fingerprint: {} ({})", o.tlsFingerprint, t->second);
    return {};
  }
  std::shared_ptr<TLSHandle> tls;
  if (o.tls) {
    if (!svc.transports) return Unavailable("TLS (-tls)");
    tls = svc.transports->TLSClient(o.tlsSkipVerify);
    log::Printf("TLS enabled [skip-verify={}]", GoBool(o.tlsSkipVerify));
  }
  if (!o.mtlsCert.empty()) {
    // TLS switched on by -server-pins counts too, because that happened above: -server-pins with
    // -mtls-cert passes without -tls. A non-null tls also means svc.transports was checked in the
    // block before, so it can be used in the next line.
    if (!tls) return Error::New("-mtls-cert requires TLS to be enabled (-tls)");
    if (Error e = svc.transports->AddClientCert(*tls, o.mtlsCert, o.mtlsKey)) {
      return Error::Wrap("mtls-cert", e);
    }
    log::Printf("mTLS: presenting client certificate [{}]", o.mtlsCert);
  }
  // The handle exists here: the fingerprint case has returned, so non-empty pins mean o.tls was
  // either given or switched on above, and the TLS block has run.
  if (!st.pins.empty()) {
    svc.transports->AddServerPins(*tls, st.pins);
    log::Printf("TLS: server pin verification enabled ({} pins)", st.pins.size());
  }
  // Needed again although the TLS block checks it, since that block is skipped when TLS is off.
  // NewTransport is then given a null handle.
  if (!svc.transports) return Unavailable(fmt::format("the {} transport", o.transport));
  auto t = svc.transports->NewTransport(o.transport, tls, o.wsPath);
  if (!t.ok()) return t.error();
  st.transport = std::move(*t);
  return {};
}

// Steps 14 to 18: obfuscator, keys and the token holder.
Error LoadCredentials(StartupState& st, const Services& svc) {
  Options& o = *st.opts;
  if (!svc.transports) return Unavailable("obfuscation");
  auto ob = svc.transports->NewObfuscator(o.obfs);
  if (!ob.ok()) return ob.error();
  st.obfuscator = std::move(*ob);

  // The holder is created even when no device key is configured, so later steps can read it
  // without testing the pointer; only the optional inside is empty.
  st.deviceKey = std::make_shared<Holder<std::optional<PrivateKey>>>();
  Account* acc = svc.account.get();
  if (!o.deviceKey.empty()) {
    if (!acc) return Unavailable("device keys (-device-key)");
    auto key = acc->LoadOrGenerateKey(o.deviceKey);
    if (!key.ok()) return Error::Wrap("device-key", key.error());
    st.deviceKey->Store(*key);
    log::Printf("auth: keypair [pubkey={}]", acc->PubKeyHex(*key));
  }
  if (acc) acc->SetKeyFirst(o.keyFirst);
  // The identity key is read only when there is no -device-key: with both given, the device key is
  // used and the identity file is not opened.
  if (!o.identityKey.empty() && o.deviceKey.empty()) {
    if (!acc) return Unavailable("identity keys (-identity-key)");
    auto id = acc->LoadIdentityKey(o.identityKey);
    if (!id.ok()) return Error::Wrap("identity-key", id.error());
    // Loading can succeed and still yield no key. That is not an error: no identity is set and the
    // start goes on.
    if (*id) {
      acc->SetIdentityKey(**id);
      log::Printf("auth: device identity {}", acc->DeviceAddress(acc->PubKeyHex(**id)));
    }
  }
  if (!acc) return Unavailable("session sign-in");
  auto token = acc->SessionToken(o.token, o.tokenIn);
  // A token that cannot be read ends the start only when there is no device key to sign in with
  // instead. With one, the error is logged and the text of -token, possibly empty, goes into the
  // holder.
  if (!token.ok() && o.deviceKey.empty()) return token.error();
  // The device key signs in without a token: a token file it cannot use is only worth a line.
  if (!token.ok()) log::Print(token.error().Message());
  st.token = std::make_shared<Holder<std::string>>(token.ok() ? *token : o.token);
  // Nothing to sign in with: every connection would be refused one by one, with no word of why.
  bool keySignIn = !o.deviceKey.empty() || (o.keyFirst && !o.identityKey.empty());
  // Only warns; the start continues. An identity key counts as a way to sign in only together with
  // -key-first, so -identity-key alone with no token still gets this line.
  if (st.token->Load().empty() && !keySignIn) {
    log::Print(
        "auth: no session token (-token, -token-in, NV_TOKEN or the config file's token): the "
        "server will refuse every connection — sign in with -login, then start with -token-in "
        "~/.config/norvane-tunnel/token");
  }
  return {};
}

// Runs one step of a feature that must be part of the build for the step to run.
template <typename Feature>
Error Need(const std::shared_ptr<Feature>& f, Error (Feature::*step)(StartupState&),
           StartupState& st, std::string_view feature) {
  if (!f) return Unavailable(feature);
  // step is a pointer to a member function, such as &Mesh::StartPeers. Feature is deduced from
  // both the service and the step, so a step of another service does not compile.
  return ((*f).*step)(st);
}

// Options given that this run cannot use, each said once: a request dropped in silence reads as
// a request granted.
std::vector<std::string> IneffectiveOptionLines(const Options& o, const std::string& mode) {
  // mode is the mode after the network kind was applied, not the raw -mode: with -mode tun and
  // -network-kind l2 it is "tap", and a given -kill-switch is reported as "needs -mode tun, have
  // tap".
  std::vector<std::string> lines;
  if (mode != "tun") {
    // tun-dev is reported in SOCKS mode only. Under -mode tun startClient fills in an empty device
    // name, so when the kind turns that run into TAP mode the value may not be the user's own.
    const std::pair<const char*, bool> tunOnly[] = {
        {"kill-switch", o.killSwitch},
        {"rotate-conns", o.rotateConns},
        {"block-trackers", o.blockTrackers},
        {"bypass-domains", !TrimSpace(o.bypassDomains).empty()},
        {"exit-node-ip", !TrimSpace(o.exitNodeIP).empty()},
        // TAP mode names its own device.
        {"tun-dev", mode == "socks" && !TrimSpace(o.tunDev).empty()},
    };
    for (const auto& [name, given] : tunOnly) {
      if (given) lines.push_back(fmt::format("{}: ignored — needs -mode tun, have {}", name, mode));
    }
  }
  static constexpr std::string_view kKinds[] = {"exit", "mesh", "l2", "tap"};
  // An empty kind counts as known, because leaving it out is allowed; callers pass the text
  // already trimmed and lowered.
  auto knownKind = [](const std::string& k) {
    return k.empty() || std::find(std::begin(kKinds), std::end(kKinds), k) != std::end(kKinds);
  };
  std::string kind = Lower(std::string(TrimSpace(o.networkKind)));
  if (!knownKind(kind)) {
    lines.push_back(fmt::format(
        "network-kind: {} is no kind this client knows (exit, mesh, l2, tap) — taken as a routed "
        "network",
        GoQuote(o.networkKind)));
  }
  if (!TrimSpace(o.extraNetworks).empty()) {
    if (mode != "tun" && mode != "tap") {
      lines.push_back(fmt::format("extra-networks: ignored — needs -mode tun, have {}", mode));
    }
    bool empty = false;
    std::string_view list = o.extraNetworks;
    // The loop runs while start <= size, not < size, so that a trailing comma yields an empty
    // entry. For "a:l2," (5 characters) the first pass takes "a:l2" and sets start to 5; the
    // second takes the empty rest, which substr allows at 5, and sets start to 6, ending the loop.
    for (size_t start = 0; start <= list.size();) {
      size_t comma = std::min(list.find(',', start), list.size());
      std::string_view entry = TrimSpace(list.substr(start, comma - start));
      start = comma + 1;
      // Without a colon, find gives npos, the id is the whole entry and the kind stays empty. " 7
      // : TAP " gives the id "7" and the kind "tap".
      size_t colon = entry.find(':');
      std::string id(TrimSpace(entry.substr(0, colon)));
      std::string k = colon == std::string_view::npos
                          ? ""
                          : Lower(std::string(TrimSpace(entry.substr(colon + 1))));
      // Tested before the id, since an empty entry has an empty id as well and would be reported
      // as lacking one. Empty entries are only noted here and share a single line after the loop,
      // however many there are.
      if (entry.empty()) {
        empty = true;
      } else if (id.empty()) {
        lines.push_back(
            fmt::format("extra-networks: entry {} has no network id — skipped", GoQuote(entry)));
      } else if (!knownKind(k)) {
        lines.push_back(fmt::format(
            "extra-networks: entry {} has kind {}, which this client does not know (exit, mesh, "
            "l2, tap) — {} is taken as a routed network",
            GoQuote(entry), GoQuote(k), id));
      }
    }
    if (empty) {
      lines.push_back(fmt::format("extra-networks: {} holds empty entries — skipped",
                                  GoQuote(o.extraNetworks)));
    }
  }
  return lines;
}

// Steps 19 to 35: the services beside the mode body.
Error StartServices(StartupState& st, const Services& svc) {
  Options& o = *st.opts;
  st.counters = std::make_shared<tunnel::ByteCounters>();
  // The tracker stays unset in a build without the status service; the start does not fail for
  // that.
  if (svc.status) st.tracker = svc.status->NewUsageTracker();
  if (!o.httpProxy.empty()) {
    if (Error e = Need(svc.doors, &LocalDoors::StartHTTPProxy, st,
                       "the HTTP CONNECT proxy (-http-proxy)")) {
      return e;
    }
  }
  if (!o.forward.empty()) {
    if (Error e = Need(svc.doors, &LocalDoors::StartForward, st, "TCP forwarding (-forward)")) {
      return e;
    }
  }
  if (!o.udpForward.empty()) {
    if (Error e =
            Need(svc.doors, &LocalDoors::StartUDPForward, st, "UDP forwarding (-udp-forward)")) {
      return e;
    }
  }
  if (!o.peerKey.empty() || !o.coordURL.empty()) {
    if (Error e = Need(svc.mesh, &Mesh::StartPeers, st, "mesh peers (-peer-key, -coord-url)"))
      return e;
  }
  // The session status is made before the loopback API starts, so the API has it from its first
  // request. -status-addr wins over -stats-addr when both are given.
  if (svc.status) svc.status->MakeSessionStatus(st);
  st.apiAddr = o.statusAddr.empty() ? o.statsAddr : o.statusAddr;
  if (!st.apiAddr.empty()) {
    if (Error e = Need(svc.status, &Status::StartStatusAPI, st, "the loopback API (-stats-addr)"))
      return e;
  }
  // This test and the next read st.peers, so they must stay behind the mesh step above.
  if (o.allowManagedRoutes && st.peers) {
    if (Error e = Need(svc.mesh, &Mesh::StartManagedRoutes, st, "managed routes")) return e;
  }
  if (o.exitNodeIP.empty() && st.peers && o.mode == "tun") {
    if (Error e = Need(svc.mesh, &Mesh::StartExitNodeRoutes, st, "exit-node routes")) return e;
  }
  if (!st.servers.empty()) {
    if (Error e = Need(svc.serverList, &ServerList::StartProber, st, "the server prober")) return e;
    if (o.reportURL.empty()) {
      log::Printf("probe: started ({} server(s), no -report-url)", st.servers.size());
    } else {
      log::Printf("probe: started ({} server(s), report={})", st.servers.size(), o.reportURL);
    }
  }
  if (!o.discoveryURL.empty()) {
    if (Error e = Need(svc.serverList, &ServerList::StartDiscoveryRefresh, st, "discovery refresh"))
      return e;
    int64_t refresh = st.toml->Discovery.RefreshSec;
    // A refresh interval of zero or less means a single fetch per session; this branch only words
    // the log line, as the refresh has been started above.
    if (refresh < 1) {
      log::Printf("discovery: {} via the tunnel, once per session", o.discoveryURL);
    } else {
      log::Printf("discovery: {} via the tunnel, refresh every {}s", o.discoveryURL, refresh);
    }
  }
  st.mode = o.mode;
  std::string kind = Lower(std::string(TrimSpace(o.networkKind)));
  // The kind overrides -mode whatever it was, so l2 or tap gives TAP mode even with -mode socks.
  // From here on st.mode decides, not o.mode.
  if (kind == "l2" || kind == "tap") st.mode = "tap";
  if (!o.extraNetworks.empty()) {
    if (!svc.mesh) return Unavailable("extra networks (-extra-networks)");
    for (auto& [id, k] : svc.mesh->ParseExtraNetworks(o.extraNetworks)) {
      // The main network may be listed among the extra ones; it is left out so that it is not
      // brought up twice.
      if (id != o.networkID) st.extras.emplace_back(id, k);
    }
  }
  // Must come after st.mode is settled, since the lines depend on it.
  for (const std::string& line : IneffectiveOptionLines(o, st.mode)) log::Print(line);
  // Unlike the other services here, a failure to act as an exit node does not end the start: each
  // outcome is only logged and the tunnel still comes up.
  if (o.exitNode) {
    if (st.mode != "tun") {
      log::Printf("exit-node: ignored — needs -mode tun, have {}", st.mode);
    } else if (!st.peers) {
      log::Print("exit-node: ignored — needs -coord to announce itself");
    } else if (Error e = Need(svc.modes, &TunnelModes::EnableExitNode, st, "exit-node forwarding")) {
      log::Printf("exit-node: {} (announced but not forwarding)", e.Message());
    } else {
      log::Printf("exit-node: NAT enabled [tun={} subnet={} out={}]", o.tunDev, o.exitNodeSubnet,
                  "");
    }
  }
  // In SOCKS mode the parsed extras are left alone; the line saying so was logged above.
  if (!st.extras.empty() && (st.mode == "tun" || st.mode == "tap")) {
    log::Printf("extra-networks: bringing up {} additional overlay(s)", st.extras.size());
    if (Error e = Need(svc.mesh, &Mesh::StartExtraOverlays, st, "extra networks")) return e;
  }
  return {};
}

// Step 36.
Error DispatchMode(StartupState& st, const Services& svc) {
  Options& o = *st.opts;
  if (st.mode == "tap") {
    if (Error e = checkTAPSupported()) return e;
    return Need(svc.modes, &TunnelModes::RunTAP, st, "TAP mode");
  }
  if (st.mode == "tun") {
    if (Error e = checkTunDevName(o.tunDev)) return e;
    // The routes are installed before RunTUN takes over. Failing here ends the start, so traffic
    // meant for the exit node does not quietly take another way.
    if (!o.exitNodeIP.empty()) {
      Error e = Need(svc.modes, &TunnelModes::InstallClientRoutes, st,
                     "exit-node routing (-exit-node-ip)");
      if (e) return Error::Wrap("exit-node", e);
      log::Printf("exit-node: routing all traffic via peer {} on {}", o.exitNodeIP, o.tunDev);
    }
    return Need(svc.modes, &TunnelModes::RunTUN, st, "TUN mode");
  }
  // SOCKS is what remains: CheckStartOptions has already refused any mode other than socks and
  // tun.
  return Need(svc.doors, &LocalDoors::RunSOCKS, st, "SOCKS mode");
}

}  // namespace

Error checkTAPSupported() {
  // The client's platform offers no layer-2 device to it.
  return Error::New(
      "TAP mode (Layer-2 Ethernet) is only supported on Linux; use -mode=tun for a Layer-3 IP "
      "tunnel on this platform");
}

Error checkTunDevName(const std::string& name) {
  // An empty name passes. Otherwise "utun" needs at least one digit after it: "utun5" is accepted,
  // "utun" and "utun5a" are not. IFNAMSIZ includes the closing NUL, hence < and not <=. The size
  // test comes first, which keeps begin() + 4 inside the text.
  bool ok =
      name.empty() ||
      (name.size() > 4 && name.size() < IFNAMSIZ && name.starts_with("utun") &&
       std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }));
  if (ok) return {};
  return Errorf("tun-dev {}: the device must be named utun and a number, e.g. -tun-dev {}",
                GoQuote(name), firstFreeUtun());
}

// Returns the lowest utunN for which the system knows no interface; if_nametoindex gives 0 for an
// unknown name. With utun0 to utun3 present the result is "utun4". Nothing is created or reserved
// here. After 256 taken names it returns "utun256" without checking it.
std::string firstFreeUtun() {
  for (int n = 0; n < 256; n++) {
    std::string cand = "utun" + std::to_string(n);
    if (::if_nametoindex(cand.c_str()) == 0) return cand;
  }
  return "utun256";
}

// The account root runs for: set before any file of the command line is touched.
Error SetFilesAccount(const Options& o) {
  const std::string v(TrimSpace(o.accountUID));
  if (v.empty()) return {};
  // Only digits pass, so "-1" and "+5" are refused before stoul, which would accept both. Ten
  // digits are enough for the largest 32-bit value, 4294967295.
  if (v.size() > 10 ||
      !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Errorf("-account-uid {}: not a user id", GoQuote(v));
  const unsigned long uid = std::stoul(v);
  // 0xffffffff is (uid_t)-1, which chown and similar calls read as "leave the owner unchanged", so
  // it cannot name an account; 4294967294 is the highest value accepted.
  if (uid >= 0xffffffffUL) return Errorf("-account-uid {}: not a user id", GoQuote(v));
  return auth::SetFilesAccount(static_cast<uid_t>(uid));
}

// Runs the whole start and returns only when a one-shot job is done, a step fails or the mode body
// ends. The order carries meaning: the file account is set before any file is written, the log is
// opened before the first line, and each helper relies on fields of st that the ones before it
// filled in.
Error startClient(StartupState& st, const Services& svc, const RunEnv& env) {
  Options& o = *st.opts;
  if (Error e = SetFilesAccount(o)) return e;
  if (svc.account) svc.account->SetTokenOutPath(std::string(TrimSpace(o.tokenOut)));
  bool ran = false;
  // A finished one-shot returns its empty error here, which the caller sees as success; without
  // the test of ran the client would go on and start the tunnel.
  if (Error e = OneShot(st, svc, env, &ran); e || ran) return e;
  if (Error e = SetUpLog(o)) return e;
  for (const std::string& key : st.toml->UnknownKeys) {
    log::Printf("config: unknown key {} in {} — ignored (misspelt, or meant for another version?)",
                GoQuote(key), st.configPath);
  }
  // Routes, the kill switch and extra networks all name the device before it exists.
  if (o.mode == "tun" && o.tunDev.empty()) o.tunDev = firstFreeUtun();
  // Called on every start that has the modes service, even without -kill-switch, so that what an
  // earlier run left is dealt with; the argument says whether this run will use the switch itself.
  if (svc.modes) svc.modes->RecoverKillSwitch(o.killSwitch && RunsTUN(o));
  // Recovery of a previous run comes first: a start refused here still leaves the host as it was.
  if (Error e = CheckStartOptions(o, st.toml->Servers)) return e;
  // The rate in the message follows from the wait: if delays are spread evenly up to 50 ms they
  // average 25 ms, or 40 frames a second, and at roughly 1300 bytes a packet that is about 50
  // KB/s.
  if (RunsTUN(o) && o.obfs == "jitter") {
    // The cost is the wait, paid per frame; TUN mode's frames are single packets.
    log::Print(
        "tun: -obfs jitter waits up to 50 ms before every frame, and TUN mode sends a frame per "
        "packet: expect about 50 KB/s through the tunnel (-obfs padding pads alike without the "
        "wait)");
  }
  if (Error e = SettleServer(st, svc)) return e;
  st.clientID = o.clientID;
  // A -client-id given by the user wins. Without it and without the server list service, the ID
  // stays empty.
  if (st.clientID.empty() && svc.serverList) st.clientID = svc.serverList->StableClientID();
  if (Error e = DecodeKey(st)) return e;
  if (Error e = BuildTransport(st, svc)) return e;
  if (o.authBootstrap)
    return Need(svc.account, &Account::RunAuthBootstrap, st, "the sign-in exchange (-auth-bootstrap)");
  if (o.replayProtect) {
    log::Print("security: frame replay protection enabled (monotonic sequence counter)");
  }
  // QUIC already carries many streams in one connection, so it is not wrapped again. The wrapped
  // transport replaces st.transport before any service starts, so those that take it from there
  // share the one session.
  if (o.mux && o.transport != "quic") {
    if (!svc.transports) return Unavailable("session multiplexing (-mux)");
    st.transport = svc.transports->Mux(st.transport);
    log::Print("mux: session multiplexing enabled — every stream shares one tunnel session");
  }
  if (Error e = LoadCredentials(st, svc)) return e;
  if (Error e = StartServices(st, svc)) return e;
  // The result is kept and not returned at once, so that the exit work collected in st.onModeExit
  // also runs when the mode ended with an error.
  Error result = DispatchMode(st, svc);
  RunModeExit(st.onModeExit);
  return result;
}

}  // namespace nv::clientapp
