/*
 * Matches flows to the programs that own their local sockets and sums the traffic per program.
 * lookupProcs collects the flows' keys, gets a listing from the shared cache, which runs lsof when
 * its copy is too old or lacks a key, and hands both to aggregateProcs. The two sides join on the
 * text of ownerKey, so they must both build it there; the local address plays no part in the
 * match.
 */
#include "client/usage/procs.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "common/strings.h"

namespace nv::usage {

std::string ownerKey(uint8_t proto, uint16_t localPort) {
  return std::to_string(proto) + ":" + std::to_string(localPort);
}

lsofName parseLsofName(std::string name) {
  name = std::string(TrimSpace(name));
  std::string local;
  if (size_t arrow = name.find("->"); arrow != std::string::npos) {
    local = name.substr(0, arrow);
  } else if (size_t cut = name.find_first_of(" ("); cut != std::string::npos) {
    local = name.substr(0, cut);
  } else {
    local = name;
  }
  local = std::string(TrimSpace(local));
  // The last colon, because an IPv6 address has its own: "[::1]:8080" gives 8080.
  size_t colon = local.rfind(':');
  if (colon == std::string::npos) return {};
  std::string port = local.substr(colon + 1);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // from_chars stops at the first non-digit, so the check of end is what refuses "80x".
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v == 0 ||
      v > 65535) {
    return {};
  }
  return {uint16_t(v), true};
}

ownerMap parseLsofOutput(const std::string& text) {
  ownerMap out;
  std::string command;
  bool haveCommand = false;
  std::vector<uint8_t> protos = {6, 17};
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.empty()) continue;
    std::string rest = line.substr(1);
    switch (line[0]) {
      case 'p':
        // Command and protocol belong to one process. Without this reset, a name line ahead of its
        // own command would be credited to the process before.
        haveCommand = false;
        protos = {6, 17};
        break;
      case 'c':
        command = std::string(TrimSpace(rest));
        haveCommand = true;
        break;
      case 'P': {
        std::string_view p = TrimSpace(rest);
        // Holds for the names that follow, until the next protocol or process line. Another
        // protocol gives an empty list, so its names are not recorded.
        protos = p == "TCP" ? std::vector<uint8_t>{6}
                 : p == "UDP" ? std::vector<uint8_t>{17}
                              : std::vector<uint8_t>{};
        break;
      }
      case 'n': {
        if (!haveCommand) break;
        auto n = parseLsofName(rest);
        if (!n.ok) break;
        // emplace keeps an existing entry, so the first process listed for a port stays its owner.
        for (uint8_t proto : protos) out.emplace(ownerKey(proto, n.port), command);
        break;
      }
      default:
        break;
    }
  }
  return out;
}

std::vector<std::string> flowOwnerKeys(const std::vector<Flow>& flows) {
  std::vector<std::string> keys;
  for (const auto& f : flows) {
    if (f.LocalPort == 0) continue;
    std::string k = ownerKey(f.Proto, f.LocalPort);
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  }
  return keys;
}

std::vector<Proc> aggregateProcs(const std::vector<Flow>& flows, const ownerMap& owners) {
  if (owners.empty()) return {};
  std::map<std::string, Proc> by;
  for (const auto& f : flows) {
    auto it = owners.find(ownerKey(f.Proto, f.LocalPort));
    // An empty name is the cache's mark for a socket that was not found; its traffic is left out
    // of the list.
    if (it == owners.end() || it->second.empty()) continue;
    Proc& p = by[it->second];
    p.Name = it->second;
    p.BytesIn += f.BytesIn;
    p.BytesOut += f.BytesOut;
    p.LastSeen = std::max(p.LastSeen, f.LastSeen);
  }
  std::vector<Proc> out;
  for (auto& [k, p] : by) out.push_back(std::move(p));
  std::sort(out.begin(), out.end(), [](const Proc& a, const Proc& b) {
    uint64_t ta = a.BytesIn + a.BytesOut, tb = b.BytesIn + b.BytesOut;
    // Names are unique here, as they were the map's keys, so ties have a fixed order and the cut
    // below is repeatable.
    return ta != tb ? ta > tb : a.Name < b.Name;
  });
  if (out.size() > maxProcs) out.resize(maxProcs);
  return out;
}

ownerMap ownerCache::get(std::chrono::milliseconds ttl, const std::vector<std::string>& need,
                         const std::function<ownerMap()>& load) {
  // Held during load as well, so callers that arrive meanwhile wait and can then share the new
  // listing.
  std::lock_guard<std::mutex> l(mu_);
  auto now = std::chrono::steady_clock::now();
  if (loaded_ && now - at_ < ttl &&
      std::all_of(need.begin(), need.end(), [&](const auto& k) { return owners_.count(k); })) {
    return owners_;
  }
  ownerMap m = load();
  // Adds the keys the listing lacks, with an empty name, and leaves found owners alone. Without
  // these marks a socket lsof cannot see would force a reload on each call; a failed load is held
  // for the ttl in the same way.
  for (const auto& k : need) m.emplace(k, "");
  owners_ = std::move(m);
  at_ = now;
  loaded_ = true;
  return owners_;
}

ownerMap loadOwners(platform::CommandRunner& runner) {
  platform::Command c;
  c.name = "lsof";
  // -F prints one field per line behind its letter, the form parseLsofOutput reads. -P keeps ports
  // numeric, which parseLsofName relies on.
  c.args = {"-nP", "-iTCP", "-iUDP", "-Fpcn"};
  c.output = platform::OutputMode::kStdout;
  c.timeout = std::chrono::milliseconds(500);
  auto r = runner.Run(c);
  // lsof also exits 1 when one of its selections found nothing (a host without UDP sockets),
  // yet the listing it printed is whole; anything else (missing tool, time-out) gives nothing.
  if (r.err && !(r.err.Message() == "exit status 1" && !r.output.empty())) return {};
  return parseLsofOutput(r.output);
}

std::vector<Proc> lookupProcs(const std::vector<Flow>& flows) {
  if (flows.empty()) return {};
  // Never deleted, so no destructor runs at exit while another thread may still be using it.
  static auto* cache = new ownerCache();
  auto owners = cache->get(std::chrono::seconds(2), flowOwnerKeys(flows),
                           [] { return loadOwners(platform::DefaultRunner()); });
  return aggregateProcs(flows, owners);
}

}  // namespace nv::usage
