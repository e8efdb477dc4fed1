#include "client/clientapp/startup/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "client/auth/safefile.h"
#include "client/clientapp/api/status.h"
#include "client/clientapp/startup/process_values.h"
#include "client/probe/probe.h"
#include "client/probe/report_url.h"
#include "client/tun/statefile.h"
#include "common/log.h"
#include "common/rt/thread_name.h"

namespace nv::clientapp {
namespace {

using json = nlohmann::json;

constexpr const char* kSpace = " \t\r\n\v\f";

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string CachePath(const DiscoveryEnv& env) {
  return env.cachePath.empty() ? ServerListCachePath() : env.cachePath;
}

Result<probe::HTTPResponse> Get(const DiscoveryEnv& env, const std::string& url) {
  if (env.get) return env.get(url);
  return probe::HTTPClient(discoveryHTTPTimeout).Get(url, discoveryMaxBody);
}

// The library's message without its "[json.exception.x.n] " prefix.
std::string JSONMessage(const json::exception& e) {
  std::string m = e.what();
  if (size_t at = m.find("] "); !m.empty() && m[0] == '[' && at != std::string::npos) {
    m.erase(0, at + 2);
  }
  return m;
}

std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

Error Mismatch(const json& v, const std::string& where, const char* want) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", TypeName(v), where, want);
}

struct Entry {
  std::string addr, transport;
  bool healthy = false;
};

// A JSON null leaves the field at its zero value; any other type of the wrong kind is an error.
Error TextField(const json& obj, const char* key, const std::string& where, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Mismatch(*it, where + "." + key, "string");
  out = it->get<std::string>();
  return {};
}

// The first JSON value of the body (anything after it is not read), as the discovery answer.
Result<std::vector<Entry>> DecodeAnswer(const std::string& body) {
  if (body.find_first_not_of(kSpace) == std::string::npos) return Error::New("EOF");
  json doc;
  try {
    std::istringstream in(body);
    in >> doc;
  } catch (const json::exception& e) {
    return Error::New(JSONMessage(e));
  }
  std::vector<Entry> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Mismatch(doc, "the discovery answer", "object");
  auto servers = doc.find("servers");
  if (servers == doc.end() || servers->is_null()) return out;
  if (!servers->is_array()) return Mismatch(*servers, "servers", "array");
  for (size_t i = 0; i < servers->size(); ++i) {
    const json& s = (*servers)[i];
    std::string where = "servers[" + std::to_string(i) + "]";
    Entry e;
    if (s.is_null()) {
      out.push_back(e);
      continue;
    }
    if (!s.is_object()) return Mismatch(s, where, "object");
    if (Error err = TextField(s, "addr", where, e.addr)) return err;
    if (Error err = TextField(s, "transport", where, e.transport)) return err;
    if (auto h = s.find("healthy"); h != s.end() && !h->is_null()) {
      if (!h->is_boolean()) return Mismatch(*h, where + ".healthy", "bool");
      e.healthy = h->get<bool>();
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The entry at path may be replaced: there is none, or it is a regular file of this user.
bool Replaceable(const std::string& path) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) return errno == ENOENT;
  return S_ISREG(sb.st_mode) && sb.st_uid == ::geteuid();
}

// The cache file's bytes, only from a regular file of this user (another user could otherwise
// plant the list of servers this client connects to).
std::optional<std::string> ReadOwnFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat sb;
  if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == ::geteuid() &&
      static_cast<size_t>(sb.st_size) <= serverListCacheMaxBytes) {
    std::string data;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) data.append(buf, static_cast<size_t>(n));
      if (data.size() > serverListCacheMaxBytes) break;
    }
    if (n == 0) out = std::move(data);
  }
  ::close(fd);
  return out;
}

// The host and port of an absolute URL or a network-path reference ("//host:port/..."); false
// when the text does not parse as a URL.
bool URLHostPort(const std::string& s, std::string& host, std::string& port) {
  std::string rest = s;
  size_t colon = s.find(':');
  size_t firstSep = s.find_first_of("/?#");
  if (colon != std::string::npos && colon < firstSep) {
    if (colon == 0) return false;  // "missing protocol scheme"
    bool scheme = std::isalpha(static_cast<unsigned char>(s[0])) != 0;
    for (size_t i = 1; scheme && i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (!scheme) return false;  // a colon in the first path segment
    rest = s.substr(colon + 1);
  }
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (rest.rfind("//", 0) != 0) return true;  // no authority: no host
  std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string portPart;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    portPart = authority.substr(close + 1);
  } else {
    size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string::npos) portPart = authority.substr(c);
  }
  if (!portPart.empty()) {
    if (portPart[0] != ':') return false;
    port = portPart.substr(1);
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> FetchServerList(const std::string& url, const std::string& want,
                                         const DiscoveryEnv& env) {
  auto resp = Get(env, url);
  if (!resp.ok()) {
    log::Printf("discovery: {}", resp.error().Message());
    return {};
  }
  // The status code is not looked at: the body decides.
  auto entries = DecodeAnswer(resp->body);
  if (!entries.ok()) {
    log::Printf("discovery: decode: {}", entries.error().Message());
    return {};
  }
  std::vector<std::string> out;
  for (const Entry& e : *entries) {
    if (!e.healthy) continue;
    if (e.transport.empty() || e.transport == want) {
      out.push_back(e.addr);
    } else {
      log::Printf("discovery: skipping {} (transport={}, want {})", e.addr, e.transport, want);
    }
  }
  return out;
}

void SaveServerList(const std::vector<std::string>& list, const DiscoveryEnv& env) {
  if (list.empty()) return;
  const std::string path = CachePath(env);
  // Root's caches live in its records folder, which the first of them makes.
  if (std::filesystem::path(path).parent_path() == tun::kRecordsDir &&
      tun::EnsureRecordsDir(tun::kRecordsDir))
    return;
  if (!Replaceable(path)) return;
  std::string data = json(list).dump(-1, ' ', false, json::error_handler_t::replace);
  // A fresh file renamed over the entry: a link put there meanwhile is replaced, never followed.
  (void)auth::WriteFileNoFollow(
      path, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::vector<std::string> LoadServerList(const DiscoveryEnv& env) {
  auto data = ReadOwnFile(CachePath(env));
  if (!data) return {};
  json doc = json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return {};
  std::vector<std::string> out;
  for (const json& v : doc) {
    if (!v.is_string()) return {};
    const auto& s = v.get_ref<const std::string&>();
    if (!Trim(s).empty()) out.push_back(s);
  }
  return out;
}

bool IsTunnelOnlyDiscovery(const std::string& raw) {
  std::string host, port;
  if (!URLHostPort(Trim(raw), host, port)) return false;
  return !host.empty() && port == "7070";
}

bool refreshDiscoveryOnce(const std::shared_ptr<TunnelStatus>& st,
                          const std::shared_ptr<probe::Prober>& pr, const std::string& raw,
                          const std::string& want, const DiscoveryEnv& env) {
  std::string gateway = st ? st->Gateway() : "";
  std::string target = raw;
  if (!gateway.empty()) {
    if (std::string via = probe::ReportURLViaGateway(raw, gateway); !via.empty()) target = via;
  } else if (IsTunnelOnlyDiscovery(raw)) {
    return false;  // it answers only through a tunnel, and none is up
  }
  auto list = FetchServerList(target, want, env);
  if (list.empty()) return false;
  if (pr) pr->UpdateServers(list);
  SaveServerList(list, env);
  log::Printf("discovery: {} servers from {}", list.size(), target);
  return true;
}

void RefreshDiscovery(const std::shared_ptr<TunnelStatus>& st,
                      const std::shared_ptr<probe::Prober>& pr, const std::string& raw,
                      const std::string& want, int64_t refreshSec, const DiscoveryEnv& env,
                      const rt::ContextPtr& ctx) {
  rt::Clock& clock = env.clock ? *env.clock : rt::SystemClock();
  for (int i = 0; i < discoveryFirstAttempts; ++i) {
    if (ctx->IsDone()) return;
    if (refreshDiscoveryOnce(st, pr, raw, want, env)) break;
    if (rt::SleepCtx(ctx, discoveryRetryPause, clock)) return;
  }
  if (refreshSec <= 0) return;
  const Duration every = std::chrono::seconds(refreshSec);
  // A ticker: runs stay on the grid of the start; when one outlasts the interval the next
  // starts at once and the ticks missed meanwhile are dropped.
  Time next = clock.Now() + every;
  for (;;) {
    if (rt::SleepCtx(ctx, next - clock.Now(), clock)) return;
    (void)refreshDiscoveryOnce(st, pr, raw, want, env);
    next += every;
    Time now = clock.Now();
    while (next + every <= now) next += every;
  }
}

void StartRefreshDiscovery(std::shared_ptr<TunnelStatus> st, std::shared_ptr<probe::Prober> pr,
                           std::string raw, std::string want, int64_t refreshSec) {
  std::thread([st = std::move(st), pr = std::move(pr), raw = std::move(raw), want = std::move(want),
               refreshSec] {
    rt::NameThisThread("nv-discovery");
    RefreshDiscovery(st, pr, raw, want, refreshSec);
  }).detach();
}

}  // namespace nv::clientapp
