#include "platform/macemu/resolved.h"

#include <regex>

#include "platform/netaddr.h"

namespace nv::macemu {
namespace {

// The interface a split entry belongs to, "" for any other key (the catch-all entry included).
std::string SplitOwner(const std::string& key) {
  static const std::regex re("State:/Network/Service/norvane-tunnel-([a-z0-9-]+)/DNS");
  std::smatch m;
  if (!std::regex_match(key, m, re)) return "";
  return m[1];
}

bool LinkExists(Env& env, const std::string& name) {
  auto links = ListLinks(env);
  return links.ok() && FindLink(*links, name) != nullptr;
}

std::vector<std::string> Strings(const nlohmann::ordered_json& dict, const char* key) {
  std::vector<std::string> out;
  auto it = dict.find(key);
  if (it == dict.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  }
  return out;
}

// "~corp.example" for a domain resolved can route; "" otherwise. The result is one argument
// word that never starts with "-".
std::string RoutingDomain(std::string d) {
  if (!d.empty() && d.front() == '~') d.erase(0, 1);
  if (!d.empty() && d.back() == '.') d.pop_back();
  if (d.empty() || d.front() == '.' || d.front() == '-') return "";
  for (char& c : d) {
    c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return "";
  }
  return "~" + d;
}

platform::CommandResult Resolvectl(Env& env, std::vector<std::string> args) {
  platform::Command c;
  c.name = "resolvectl";
  c.args = std::move(args);
  // A bus that knows no resolver answers at once; one that tries to start it may not.
  c.timeout = std::chrono::seconds(5);
  return env.runner.Run(c);
}

std::string FirstLine(const platform::CommandResult& r) {
  std::string s = r.output.substr(0, r.output.find('\n'));
  return s.empty() ? r.err.Message() : s;
}

}  // namespace

void ApplySplitDNS(Env& env, AppletIO& io, const std::string& key,
                   const nlohmann::ordered_json& dict) {
  std::string link = SplitOwner(key);
  if (link.empty()) return;
  std::vector<std::string> servers, domains;
  for (const auto& s : Strings(dict, "ServerAddresses")) {
    if (auto a = platform::ParseIP(s); a && a->zone.empty()) servers.push_back(a->String());
  }
  for (const auto& d : Strings(dict, "SupplementalMatchDomains")) {
    if (std::string r = RoutingDomain(d); !r.empty()) domains.push_back(r);
  }
  // A tunnel that is gone has nothing to route to; the client removes its entry later.
  if (servers.empty() || domains.empty() || !LinkExists(env, link)) return;
  std::vector<std::string> dns = {"dns", link}, dom = {"domain", link};
  dns.insert(dns.end(), servers.begin(), servers.end());
  dom.insert(dom.end(), domains.begin(), domains.end());
  for (const auto& args : {dns, dom, std::vector<std::string>{"default-route", link, "false"}}) {
    auto r = Resolvectl(env, args);
    if (!r.err) continue;
    std::string names;
    for (const auto& d : domains) names += (names.empty() ? "" : " ") + d.substr(1);
    io.err += "split DNS for " + names + " not handed to systemd-resolved (" + FirstLine(r) +
              "): names under them do not resolve through the system resolver\n";
    return;
  }
}

void RevertSplitDNS(Env& env, const std::string& key) {
  std::string link = SplitOwner(key);
  if (link.empty() || !LinkExists(env, link)) return;
  (void)Resolvectl(env, {"revert", link});
}

}  // namespace nv::macemu
