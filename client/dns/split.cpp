// Split DNS: per owner (a utun interface) one supplemental-match entry in the dynamic store and
// one resolver file per domain, recorded in the split-resolver state file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "client/dns/system.h"
#include "client/tun/statefile.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/strings.h"

namespace nv::dns {
namespace {

using json = nlohmann::json;

// Sends lookups for chosen domains to the tunnel's resolver in two ways at once: a match entry set
// through scutil and a resolver file per domain. SetSplitDNS sets the store key first, then
// writeSplitResolverFiles writes the files and records key, files and pid under the owner, in
// memory and in the state file. Removal works from that record and afterwards lists the store for
// keys the record does not know. The record is shared state under mu_: the methods ending in
// Locked expect it held, while writeSplitResolverFiles takes it itself.
std::string JoinWith(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : sep) + a;
  return s;
}

// A value that is not an array gives an empty list and elements that are not strings are dropped,
// so odd state content does not throw here.
std::vector<std::string> StringList(const json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// Lower-cases the owner and drops everything but letters, digits and dashes, so "utun5" and "Utun
// 5" share one key. An owner with nothing left gets the catch-all key.
std::string splitServiceKey(const std::string& owner) {
  std::string k;
  for (char c : owner) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-') k += l;
  }
  if (k.empty()) return kCatchAllDNSKey;
  return std::string(kSplitKeyPrefix) + "-" + k + "/DNS";
}

// Turns a domain into a file name: " ~Corp.Example. " becomes "corp.example". An empty result
// means the domain has no usable name, and callers skip it.
std::string resolverFileName(const std::string& domain) {
  size_t b = domain.find_first_not_of(" \t\r\n");
  std::string d =
      b == std::string::npos ? "" : domain.substr(b, domain.find_last_not_of(" \t\r\n") - b + 1);
  std::transform(d.begin(), d.end(), d.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!d.empty() && d[0] == '~') d.erase(0, 1);
  if (!d.empty() && d.back() == '.') d.pop_back();
  // A name of dots alone would point at a folder: "..." has become ".." by now, which is the
  // parent directory.
  if (d.empty() || d.find_first_not_of('.') == std::string::npos) return "";
  for (char c : d) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return "";
  }
  return d;
}

// Reads lines such as "subKey [0] = State:/..." and keeps the text after the first " = " if it
// starts with the prefix. Order and duplicates are kept.
std::vector<std::string> parseSCUtilListKeys(const std::string& out, const std::string& prefix) {
  std::vector<std::string> keys;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string k = line.substr(eq + 3);
    size_t b = k.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    k = k.substr(b, k.find_last_not_of(" \t\r") - b + 1);
    if (k.rfind(prefix, 0) == 0) keys.push_back(k);
  }
  return keys;
}

Error System::SetSplitDNS(const std::string& tunName, const std::string& dnsIP,
                          const std::vector<std::string>& domains) {
  Time start = clock_.Now();
  // The destructor reports the time on each way out, early returns included.
  struct Timer {
    System* s;
    Time start;
    ~Timer() { s->host_.logSlowSetup("set split DNS", start); }
  } timer{this, start};
  // No resolver address counts as success with nothing done. An address without domains means the
  // resolver is for all names, which setSystemDNS handles.
  if (dnsIP.empty()) return {};
  if (domains.empty()) return setSystemDNS(dnsIP, false);
  auto addr = bareDNSAddress(dnsIP);
  if (!addr.ok()) return addr.error();
  // Each domain is one word of the scutil script: a blank or line break would add commands.
  for (const auto& d : domains) {
    if (std::any_of(d.begin(), d.end(), [](unsigned char c) { return c <= ' '; })) {
      return Errorf("invalid split DNS domain {}", GoQuote(d));
    }
  }
  std::string key = splitServiceKey(tunName);
  std::string doms = JoinWith(domains, " ");
  // The asterisk makes the value an array, so the domains joined with blanks become its separate
  // elements.
  std::string script = "d.init\nd.add ServerAddresses * " + *addr +
                       "\nd.add SupplementalMatchDomains * " + doms + "\nset " + key + "\n";
  auto r = setDNSOverride(script);
  if (r.err) {
    return Error::WithCause(fmt::format("scutil split DNS: {}: {}", r.err.Message(), r.output),
                            r.err);
  }
  if (std::string other = alongside(); !other.empty()) {
    log::Printf("tun: split DNS → {} for {} (alongside {})", *addr, doms, other);
  } else {
    log::Printf("tun: split DNS → {} for {}", *addr, doms);
  }
  // The tool's note that the split could not take effect is said once, not every session.
  std::string note(TrimSpace(r.output));
  // The emptiness test comes first, so a run without output does not use up the one note; exchange
  // returns the old flag, so only one caller gets to log.
  if (!note.empty() && !splitNoteLogged_.exchange(true)) {
    log::Printf("tun: split DNS: {}", EscapeForLog(note.substr(0, note.find('\n'))));
  }
  // Trouble with the files is logged there and does not fail the call, as the store entry is
  // already set. The flush comes last so that lookups after it meet both.
  writeSplitResolverFiles(tunName, key, *addr, domains);
  flushDNSCache();
  return {};
}

void System::writeSplitResolverFiles(const std::string& owner, const std::string& key,
                                     const std::string& dnsIP,
                                     const std::vector<std::string>& domains) {
  const std::string& dir = d_.resolverDir;
  struct stat st;
  // lstat does not follow links, so a link to a folder is seen as a link and refused below.
  if (::lstat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The mode given at creation is narrowed by the umask, so it is set again explicitly.
    if (!ec) ::chmod(dir.c_str(), 0755);
    if (ec) {
      log::Printf("tun: {}: {}", dir, ec.message());
      return;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    // A link or file in its place: writing through it would put resolver files elsewhere.
    log::Printf("tun: {}: not a directory", dir);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Must come before the map changes: saving rewrites the whole state file, and entries of other
  // owners not yet loaded would be lost.
  loadSplitStateLocked();
  std::vector<std::string> files;
  for (const auto& d : domains) {
    std::string name = resolverFileName(d);
    if (name.empty()) continue;
    std::string path = dir + "/" + name;
    // One failed write does not stop the other domains. The path is then left out of the record.
    if (Error e = tun::ReplaceFile(path, "nameserver " + dnsIP + "\n", 0644)) {
      log::Printf("tun: write {}: {}", path, e.Message());
      continue;
    }
    // Domains such as "Corp.example" and "corp.example." give the same path, which is recorded
    // once.
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
  }
  std::vector<std::string> prev;
  // The old list is copied before the entry is replaced, since the clean-up below compares the
  // two.
  if (auto it = splitDNS_.find(owner); it != splitDNS_.end()) prev = it->second.Files;
  splitDNS_[owner] = splitEntry{key, files, d_.pid};
  // With a and b recorded before and b and c now, only a is removed, and not even that if another
  // owner still lists it.
  for (const auto& p : prev) {
    if (std::find(files.begin(), files.end(), p) == files.end() &&
        !listedByOtherOwnerLocked(p, owner)) {
      removeResolverFile(p);
    }
  }
  saveSplitStateLocked();
}

// Two owners can have the same domain and so share one file; it may go only when no other owner
// lists it.
bool System::listedByOtherOwnerLocked(const std::string& path, const std::string& except) {
  for (const auto& [o, e] : splitDNS_) {
    if (o == except) continue;
    if (std::find(e.Files.begin(), e.Files.end(), path) != e.Files.end()) return true;
  }
  return false;
}

// Only files directly in the resolver folder with a name a domain could give are removed, so
// a state file with other paths in it cannot make the client delete anything else.
void System::removeResolverFile(const std::string& path) {
  std::string dir = d_.resolverDir + "/";
  if (path.rfind(dir, 0) != 0) return;
  std::string name = path.substr(dir.size());
  if (name.empty() || resolverFileName(name) != name) return;
  ::unlink(path.c_str());
}

// Reads the state file once per System. The flag is set before the read, so a missing or
// unreadable file is not tried again and the map in memory counts from then on.
void System::loadSplitStateLocked() {
  if (splitLoaded_) return;
  splitLoaded_ = true;
  auto data = tun::ReadOwnedFile(d_.splitStateFile.path);
  if (!data) return;
  // With these arguments the parser returns a discarded value on bad input instead of throwing.
  json j = json::parse(*data, nullptr, false);
  if (j.is_discarded()) {
    log::Printf("tun: {}: not JSON (ignored)", d_.splitStateFile.path);
    return;
  }
  // An empty object fits neither branch and ends at the last log line.
  if (j.is_object() && !j.empty()) {
    for (const auto& [owner, e] : j.items()) {
      if (!e.is_object()) {
        log::Printf("tun: {}: entry {} is not an object (ignored)", d_.splitStateFile.path, owner);
        continue;
      }
      splitEntry se;
      if (auto k = e.find("key"); k != e.end() && k->is_string()) se.Key = k->get<std::string>();
      if (auto f = e.find("files"); f != e.end()) se.Files = StringList(*f);
      if (auto p = e.find("pid"); p != e.end() && p->is_number_integer()) {
        auto v = p->get<int64_t>();
        // A pid outside 1 to 2147483647 is stored as 0, which does not match a running client and
        // so makes the entry stale.
        se.PID = v > 0 && v < (int64_t(1) << 31) ? static_cast<int>(v) : 0;
      }
      splitDNS_[owner] = std::move(se);
    }
    return;
  }
  if (j.is_array()) {
    auto files = StringList(j);
    // A bare array of paths carries no owner, key or pid, so it becomes one entry under "legacy"
    // with the catch-all key. Its pid 0 lets the stale clean-up remove it.
    if (!files.empty()) splitDNS_["legacy"] = splitEntry{kCatchAllDNSKey, files, 0};
    return;
  }
  log::Printf("tun: {}: unexpected content (ignored)", d_.splitStateFile.path);
}

void System::saveSplitStateLocked() {
  // With no owners left the file is removed, not written empty.
  if (splitDNS_.empty()) {
    tun::RemoveStateFile(d_.splitStateFile.path);
    return;
  }
  json j = json::object();
  for (const auto& [owner, e] : splitDNS_) {
    j[owner] = json{{"key", e.Key}, {"files", e.Files}, {"pid", e.PID}};
  }
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8; the state file then stays as it was.
    text = j.dump();
  } catch (const json::exception&) {
    return;
  }
  (void)tun::ReplaceFile(d_.splitStateFile, text, 0644);
}

// Drops one owner's entry, its store key and the files no other owner lists, then saves. An
// unknown owner changes nothing.
void System::removeSplitDNSLocked(const std::string& owner) {
  loadSplitStateLocked();
  auto it = splitDNS_.find(owner);
  if (it == splitDNS_.end()) return;
  // A copy, because the erase below ends the life of the entry the iterator points to.
  splitEntry e = it->second;
  splitDNS_.erase(it);
  if (!e.Key.empty()) scutilRemove(e.Key);
  for (const auto& f : e.Files) {
    if (!listedByOtherOwnerLocked(f, owner)) removeResolverFile(f);
  }
  saveSplitStateLocked();
}

void System::removeAllSplitDNSLocked() {
  loadSplitStateLocked();
  // The names are collected first, as removeSplitDNSLocked erases from the map and would break a
  // loop running over it.
  std::vector<std::string> owners;
  for (const auto& [o, e] : splitDNS_) owners.push_back(o);
  for (const auto& o : owners) removeSplitDNSLocked(o);
  splitDNS_.clear();
  tun::RemoveStateFile(d_.splitStateFile.path);
  for (const auto& k : straySplitKeys()) scutilRemove(k);
}

// An entry is stale when its pid is not this process's. The count returned covers recorded owners,
// not the stray keys removed afterwards.
int System::removeStaleSplitDNSLocked() {
  loadSplitStateLocked();
  std::vector<std::string> stale;
  std::set<std::string> currentKeys;
  for (const auto& [o, e] : splitDNS_) {
    if (e.PID == d_.pid) {
      currentKeys.insert(e.Key);
    } else {
      stale.push_back(o);
    }
  }
  for (const auto& o : stale) removeSplitDNSLocked(o);
  // Listed after the recorded entries are gone, so what remains is either this process's own key,
  // which is kept, or one without a record.
  for (const auto& k : straySplitKeys()) {
    if (!currentKeys.count(k)) scutilRemove(k);
  }
  return static_cast<int>(stale.size());
}

// A failed listing gives no keys, so the callers then remove nothing more.
std::vector<std::string> System::straySplitKeys() {
  std::string in = std::string("list ") + kSplitKeyPrefix + ".*/DNS\n";
  auto r = read("scutil", {}, &in);
  if (r.err) return {};
  return parseSCUtilListKeys(r.output, kSplitKeyPrefix);
}

}  // namespace nv::dns
