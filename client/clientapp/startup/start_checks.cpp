#include "client/clientapp/startup/start_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "client/auth/account.h"
#include "client/auth/fd.h"
#include "client/auth/handover.h"
#include "client/clientapp/localproxy/forward.h"
#include "client/clientapp/localproxy/listen.h"
#include "common/gofmt.h"
#include "common/net/socket.h"
#include "common/strings.h"
#include "platform/netaddr.h"

namespace nv::clientapp {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host name as a resolver takes it: letters, digits, '-', '_' and dots.
bool HostNameLike(std::string_view h) {
  return !h.empty() && h.size() <= 253 && std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

std::string PortProblem(std::string_view port, int lowest) {
  if (!AllDigits(port)) return fmt::format("port {} is not a number", GoQuote(port));
  if (port.size() > 5 || std::stoi(std::string(port)) > 65535 ||
      std::stoi(std::string(port)) < lowest) {
    return fmt::format("port {} is out of range ({}-65535)", port, lowest);
  }
  return "";
}

// Splits host:port, or says why it cannot.
std::string SplitProblem(std::string_view addr, std::pair<std::string, std::string>* out) {
  if (addr.find("://") != std::string_view::npos) return "a URL, not host:port: write host:port";
  if (addr.find(':') == std::string_view::npos) return "no port: write host:port";
  auto hp = net::SplitHostPort(addr);
  if (!hp.ok()) {
    if (std::count(addr.begin(), addr.end(), ':') > 1 && !addr.starts_with('[')) {
      return "not host:port: write an IPv6 address in brackets, e.g. [::1]:443";
    }
    return "not host:port";
  }
  *out = *hp;
  return "";
}

Error Bad(std::string_view option, std::string_view entry, std::string_view problem) {
  return Errorf("-{} {}: {}", option, GoQuote(entry), problem);
}

Error CheckListen(std::string_view option, const std::string& addr) {
  if (addr.empty()) return {};
  if (std::string hint = MissingHostHint(option, addr); !hint.empty()) return Error::New(hint);
  if (std::string p = ListenAddrProblem(addr); !p.empty()) return Bad(option, addr, p);
  return {};
}

Error CheckForward(std::string_view option, std::string_view format, const std::string& value) {
  if (value.empty()) return {};
  auto f = ParseForward(value);
  if (!f) return Errorf("{}: expected format {}, got {}", option, format, GoQuote(value));
  // Three parts are read as localPort:remoteHost:remotePort; a first part that is no port is
  // most likely a local address whose remote port was left out.
  if (std::count(value.begin(), value.end(), ':') == 2) {
    std::string_view first = std::string_view(value).substr(0, value.find(':'));
    if (!AllDigits(first)) {
      return Bad(option, value,
                 fmt::format("three parts are read as localPort:remoteHost:remotePort, and {} is "
                             "no port: write {} (the remote port last)",
                             GoQuote(first), format));
    }
  }
  // The local side is where programs connect: it needs a port they can know.
  if (std::string p = ListenAddrProblem(f->localAddr, 1); !p.empty()) return Bad(option, value, p);
  if (std::string p = DialAddrProblem(f->target); !p.empty()) return Bad(option, value, p);
  return {};
}

Error CheckServers(std::string_view option, const std::vector<std::string>& entries,
                   const std::string& whole) {
  // Nothing but blanks and commas is no list at all (-server is used), not a broken one.
  if (std::all_of(entries.begin(), entries.end(),
                  [](const std::string& e) { return TrimSpace(e).empty(); })) {
    return {};
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string e(TrimSpace(entries[i]));
    if (e.empty()) return Bad(option, whole, fmt::format("entry {} is empty", i + 1));
    if (std::string p = DialAddrProblem(e); !p.empty()) return Bad(option, e, p);
  }
  return {};
}

// A renewed token is written only after the session has run for a while: a path it cannot be
// written to would be found then, and the renewal lost. The folder is reached as the write will
// reach it (walked without another account's links, with the rights of the account that root
// runs for), and asked with those rights (for root itself, access() always says yes).
Error CheckTokenOut(const std::string& path) {
  if (path.empty()) return {};
  auto bad = [&](std::string_view why) { return Bad("token-out", path, why); };
  auth::AsFilesAccount as;
  if (as.error()) return bad(as.error().Message());
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  auto walked = auth::OpenFolderNoFollow(dir);
  if (!walked.ok()) {
    if (walked.error().Errno() == ENOTDIR) return bad(fmt::format("{} is not a folder", dir));
    if (walked.error().Errno() != 0) {
      return bad(fmt::format("its folder {}: {}", dir, std::strerror(walked.error().Errno())));
    }
    return bad(fmt::format("its folder {}: {}", dir, walked.error().Message()));
  }
  auth::Fd dfd{*walked};
  struct stat st {};
  if (::fstatat(dfd.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return bad("a symbolic link: the token is never written through one");
    if (S_ISDIR(st.st_mode)) return bad("a folder: name a file in it");
  }
  if (::faccessat(dfd.fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return bad(fmt::format("cannot write in {}: {}", dir, std::strerror(errno)));
  }
  return {};
}

}  // namespace

std::string DialAddrProblem(std::string_view addr) {
  std::pair<std::string, std::string> hp;
  if (std::string p = SplitProblem(addr, &hp); !p.empty()) return p;
  if (hp.first.empty()) return "no host: write host:port";
  if (!platform::ParseIP(hp.first) && !HostNameLike(hp.first)) {
    return fmt::format("host {} is neither a name nor an address", GoQuote(hp.first));
  }
  return PortProblem(hp.second, 1);
}

std::string ListenAddrProblem(std::string_view addr, int lowestPort) {
  std::pair<std::string, std::string> hp;
  if (std::string p = SplitProblem(addr, &hp); !p.empty()) return p;
  if (!hp.first.empty() && !platform::ParseIP(hp.first) && !HostNameLike(hp.first)) {
    return fmt::format("host {} is neither a name nor an address", GoQuote(hp.first));
  }
  return PortProblem(hp.second, lowestPort);
}

Error CheckStartOptions(const Options& o, const std::vector<std::string>& configServers) {
  // "tap" is a mode of its own that this platform refuses later with its own reason.
  if (o.mode != "socks" && o.mode != "tun" && o.mode != "tap") {
    return Errorf("unknown -mode {}: use socks or tun", o.mode.empty() ? "\"\"" : o.mode);
  }
  // REALITY is built apart from the other transports; the choices name it all the same.
  static constexpr std::string_view kTransports[] = {"tcp",  "ws",       "http2",
                                                     "quic", "quic+tcp", "reality"};
  if (std::find(std::begin(kTransports), std::end(kTransports), o.transport) ==
      std::end(kTransports)) {
    std::string choices;
    for (auto t : kTransports) choices += (choices.empty() ? "" : ", ") + std::string(t);
    return Errorf("unknown transport {} (choose: {})", GoQuote(o.transport), choices);
  }
  if (!o.server.empty()) {
    if (std::string p = DialAddrProblem(o.server); !p.empty()) return Bad("server", o.server, p);
  }
  if (!o.servers.empty()) {
    std::vector<std::string> entries;
    for (size_t start = 0;;) {
      size_t comma = o.servers.find(',', start);
      entries.push_back(o.servers.substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (Error e = CheckServers("servers", entries, o.servers)) return e;
  } else if (Error e = CheckServers("servers", configServers, "")) {
    return Error::Wrap("config", e);
  }
  if (Error e = CheckListen("socks", o.socks)) return e;
  if (Error e = CheckListen("http-proxy", o.httpProxy)) return e;
  if (Error e = CheckForward("forward", "localAddr:remoteHost:remotePort", o.forward)) return e;
  if (Error e = CheckForward("udp-forward", "local:remoteHost:remotePort", o.udpForward)) return e;
  if (Error e = CheckListen("stats-addr", o.statsAddr)) return e;
  if (Error e = CheckListen("status-addr", o.statusAddr)) return e;
  if (Error e = CheckTokenOut(std::string(TrimSpace(o.tokenOut)))) return e;
  return {};
}

}  // namespace nv::clientapp
