/*
 * Turns invite links, network lists and addresses into the values a join or a leave needs.
 * parseExtraNetworks splits the stored list into id and kind pairs; mergeJoinExtras and
 * dropLocalMembership work on those pairs and write them back through Entry and JoinEntries, so a
 * list comes out in one normal form whichever way it was typed. The functions share no state and
 * can be called in any order. The one file touched here is "device-id"; storing the results in the
 * configuration is left to the caller.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "client/clientapp/account/join.h"
#include "common/gofmt.h"
#include "common/strings.h"

namespace nv::clientapp {
namespace {

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a space; a malformed escape drops the pair, as URL query readers do.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      // Two digits must follow the percent sign, so a trailing "%4" fails. "a%2Bb+c" decodes to
      // "a+b c": an escaped plus stays a plus and a bare one becomes a space. After a failure, out
      // may hold a partial result that the caller must ignore.
      if (i + 2 >= in.size()) return false;
      int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

// "id:kind" only for the kinds whose overlay needs it; every other kind is implied.
std::string Entry(const std::string& id, const std::string& kind) {
  return kind == "l2" || kind == "tap" ? id + ":" + kind : id;
}

std::string JoinEntries(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : ", ") + e;
  return out;
}

}  // namespace

std::string HostName() {
  char buf[256] = {};
  // The last byte is held back and stays zero, because gethostname need not terminate a name it
  // had to cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<JoinLink> parseJoinURL(const std::string& raw) {
  std::string s = Trim(raw);
  if (s.empty()) return Error::New("empty join URL");
  // Text without "://" is a bare query. It gets a fixed front so that the search for "?" below
  // works for both forms.
  if (s.find("://") == std::string::npos) {
    if (s[0] == '?') s.erase(0, 1);
    s = "norvanetunnel://join?" + s;
  }
  // Runs after trimming, so a newline pasted at the end does no harm. The unsigned type matters:
  // as a signed char, the bytes of UTF-8 text would be negative and fall under 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      return Errorf("join URL: parse {}: net/url: invalid control character in URL", GoQuote(s));
    }
  }
  std::string_view rest(s);
  // The fragment goes first, so a "?" inside it cannot be taken for the start of the query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  JoinLink link;
  std::set<std::string> seen;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), value)) continue;
    // Malformed pairs were skipped before this point and do not claim their key:
    // "token=%zz&token=b" still yields b.
    if (!seen.insert(key).second) continue;  // the first value counts
    // Trimming follows decoding so that escaped blanks go too: "%20s%20" becomes "s".
    value = Trim(value);
    if (key == "token") link.token = value;
    if (key == "server") link.server = value;
    if (key == "name") link.name = value;
    if (key == "coord") link.coord = value;
  }
  // Only the token is required here; a link without a server passes, and redeemJoin reports that.
  if (link.token.empty()) return Error::New("join URL missing token=");
  return link;
}

std::vector<std::pair<std::string, std::string>> parseExtraNetworks(const std::string& list) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  std::string_view rest(list);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view entry = TrimSpace(rest.substr(0, comma));
    if (!entry.empty()) {
      size_t colon = entry.find(':');
      std::string id = Trim(entry.substr(0, colon));
      std::string kind = colon == std::string_view::npos ? "" : Trim(entry.substr(colon + 1));
      std::transform(kind.begin(), kind.end(), kind.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      // The first entry for an id decides its kind: "a:l2, a:tap" gives a with l2. An entry such
      // as ":l2" has no id and is dropped.
      if (!id.empty() && seen.insert(id).second) out.emplace_back(id, kind);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

std::string mergeJoinExtras(const std::string& existing, const std::string& oldPrimary,
                            const std::string& newID) {
  std::vector<std::string> entries;
  // Starting with newID in the set keeps the new primary out of its own extras, even if the old
  // list named it.
  std::set<std::string> seen{newID};
  if (!oldPrimary.empty() && oldPrimary != newID) {
    entries.push_back(oldPrimary);
    seen.insert(oldPrimary);
  }
  for (const auto& [id, kind] : parseExtraNetworks(existing)) {
    if (seen.insert(id).second) entries.push_back(Entry(id, kind));
  }
  return JoinEntries(entries);
}

Membership dropLocalMembership(const std::string& leaveID, const config::Client& cfg) {
  std::vector<std::pair<std::string, std::string>> left;
  std::string primary = Trim(cfg.NetworkID);
  // The primary goes in first, so it keeps its place unless it is the network being left.
  if (!primary.empty() && primary != leaveID) left.emplace_back(primary, Trim(cfg.NetworkKind));
  for (const auto& m : parseExtraNetworks(cfg.ExtraNetworks)) {
    if (m.first != leaveID) left.push_back(m);
  }
  Membership out;
  // Nothing remains, so all three fields stay empty, which patchClientTOML takes as deleting their
  // keys.
  if (left.empty()) return out;
  out.networkID = left[0].first;
  // The kind of a promoted extra moves out of its entry: leaving net-a with extras "net-b:l2,
  // net-c" gives net-b, l2 and "net-c".
  out.networkKind = left[0].second;
  std::vector<std::string> rest;
  for (size_t i = 1; i < left.size(); i++) rest.push_back(Entry(left[i].first, left[i].second));
  out.extraNetworks = JoinEntries(rest);
  return out;
}

std::string joinServiceRoot(const std::string& server) {
  std::string root = Trim(server);
  if (root.empty()) return "";
  if (root.find("://") == std::string::npos) root = "https://" + root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string joinLeaveRoot(const config::Client& cfg) {
  if (!Trim(cfg.AuthURL).empty()) return joinServiceRoot(cfg.AuthURL);
  std::string host = Trim(cfg.Server);
  if (host.empty() && !cfg.Servers.empty()) host = Trim(cfg.Servers[0]);
  if (size_t at = host.find("://"); at != std::string::npos) host.erase(0, at + 3);
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host.erase(colon);
  return host.empty() ? "" : "https://" + host + ":8445";
}

std::string joinDeviceID(const std::string& cfgPath) {
  std::filesystem::path file = std::filesystem::path(cfgPath).parent_path() / "device-id";
  {
    // The block closes the file before it is opened again for writing. A missing file leaves the
    // stream failed, and a blank one trims to nothing; both lead to a new id.
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string id = Trim(ss.str());
    if (in && !id.empty()) return id;
  }
  std::string host = HostName();
  // Without a host name the clock supplies the id, which then differs on each run unless the write
  // below succeeds.
  std::string id =
      "router-" + (!host.empty()
                       ? host
                       : std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()));
  // Best effort: a device that cannot keep its id still joins under this one.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::string line = id + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  return id;
}

}  // namespace nv::clientapp
