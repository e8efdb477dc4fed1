// System: the host's DNS in TUN mode — the takeover of the network services' DNS servers with
// its restore, split DNS for overlay domains (dynamic-store entries and resolver files), the
// tunnel's own network service, and the recovery of what a crashed run left behind. All of it
// is platform tools run through the CommandRunner (networksetup, scutil, dscacheutil, killall,
// ps, route) and three state files, so tests swap in a FakeRunner and compare transcripts.
//
// Locking: mu_ (savedDNSMu) serialises every DNS, split-DNS and network-service change of the
// process; it is held while commands run. Functions named ...Locked expect it held and never
// take it; no caller takes it twice. The split-DNS scutil step runs before the lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/tun/host.h"
#include "common/error.h"
#include "common/rt/clock.h"
#include "platform/runner.h"

namespace nv::dns {

inline constexpr const char* kCatchAllDNSKey = "State:/Network/Service/norvane-tunnel/DNS";
inline constexpr const char* kSplitKeyPrefix = "State:/Network/Service/norvane-tunnel";
inline constexpr const char* kServiceKeyPrefix = "State:/Network/Service/norvane-interface-";

struct SystemDeps {
  platform::CommandRunner* runner = nullptr;  // nullptr: the process-wide ExecRunner
  rt::Clock* clock = nullptr;                 // nullptr: the system clock
  // Root's crash-recovery records (client/tun/statefile.h), each with its earlier name.
  tun::StateRecord dnsStateFile{"/run/norvane-tunnel/dns-state.json",
                                "/tmp/norvane-dns-state.json"};
  tun::StateRecord splitStateFile{"/run/norvane-tunnel/split-resolver.json",
                                  "/tmp/norvane-split-resolver.json"};
  tun::StateRecord routeStateFile{"/run/norvane-tunnel/route-state.json",
                                  "/tmp/norvane-route-state.json"};
  tun::StateRecord killSwitchStateFile{"/run/norvane-tunnel/killswitch-state.json",
                                       "/tmp/norvane-killswitch-state.json"};
  std::string resolverDir = "/etc/resolver";
  int pid = 0;  // 0: this process
  // kill(2) as a result: 0 or the errno. Empty: the real one.
  std::function<int(int pid, int sig)> kill;
  // The start time of a running process (platform/procstat.h), none when it does not run;
  // empty: read from /proc.
  std::function<std::optional<uint64_t>(int pid)> processStart;
  // Waits between probes of an earlier client; empty: the clock's Sleep.
  std::function<void(Duration)> sleep;
  // Runs work that nobody waits for (the cache flush after a reconnect's restore); empty: a
  // detached thread. Tests run it inline to keep transcripts in order.
  std::function<void(std::function<void()>)> background;
  // The other VPN beside the tunnel and the uplink whose services take the takeover; empty:
  // the tun package's process-wide values.
  std::function<std::string()> alongsideVPN;
  std::function<std::string()> dnsPrimaryDevice;
};

// What one split-DNS owner installed.
struct splitEntry {
  std::string Key;
  std::vector<std::string> Files;
  int PID = 0;
};

class System {
 public:
  explicit System(SystemDeps deps = {});

  // System DNS takeover and restore.
  Error SetDNS(const std::string& dnsIP) { return setSystemDNS(dnsIP, false); }
  Error SetDNSAfterFailure(const std::string& dnsIP) { return setSystemDNS(dnsIP, true); }
  Error setSystemDNS(const std::string& dnsIP, bool takeover);
  void RestoreDNS();
  void RestoreDNSFor(const std::string& owner);
  Result<std::map<std::string, std::string>> networkServices();
  platform::CommandResult serviceDNS(const std::string& svc);
  platform::CommandResult setDNSOverride(const std::string& script);
  void scutilRemove(const std::string& key);
  void flushDNSCache();
  Error runDNSCacheCommand(const std::string& name, const std::vector<std::string>& args);

  // Split DNS.
  Error SetSplitDNS(const std::string& tunName, const std::string& dnsIP,
                    const std::vector<std::string>& domains);
  void writeSplitResolverFiles(const std::string& owner, const std::string& key,
                               const std::string& dnsIP, const std::vector<std::string>& domains);
  std::vector<std::string> straySplitKeys();

  // Tunnel network service.
  Error SetTunnelService(const std::string& owner, const std::string& cidr,
                         const std::string& gateway, const std::string& dnsAddr);
  void RemoveTunnelService(const std::string& owner);
  std::string tunnelServiceKey(const std::string& owner) const;
  Result<std::string> tunnelServiceScript(const std::string& owner, const std::string& cidr,
                                          const std::string& gateway, const std::string& dnsAddr);
  Error runTunnelServiceScript(const std::string& script);

  // Crash recovery.
  // keepKillSwitch: this run loads its own kill switch, which replaces a leftover one in one
  // step; a leftover one is then kept instead of released.
  Error RecoverDNS(bool keepKillSwitch = false);
  // RecoverDNS at the very start of any run, before its options are checked, so that a start
  // that then stops still repairs what a killed client left; nothing when the client that
  // recorded the state still runs (it is a TUN-mode start's to take over, not any start's),
  // and nothing at all without a state file of such a session.
  void RecoverAfterCrash(bool keepKillSwitch);
  void loadAndCleanStaleDNS();
  void cleanStaleSplitDNS();
  void scrubOrphanLocalDNS();
  void recoverStaleRoutes();
  // Stops the session that recorded state if it still runs, unless it runs for another account
  // (the error then says so and nothing is stopped).
  Error killOrphanSession(const tun::json& state);
  // What runs at the process id of the session that wrote the route state: nothing (or not
  // nv-client, or this process), that session itself, another process that got its id since,
  // or an nv-client that a record without the session's start time cannot tell.
  enum class Recorded { gone, same, other, unknown };
  Recorded recordedSession(const tun::json& state, int* pid);
  // The earlier session this recovery already looked at (and stopped when it still ran).
  int checkedPid_ = 0;

  // Read-only views for tests.
  std::map<std::string, std::optional<std::string>> SavedDNS();
  std::map<std::string, splitEntry> SplitDNS();
  const std::string& resolverDir() const { return d_.resolverDir; }

 private:
  // Lock held.
  void restoreSystemDNSLocked();
  void saveDNSStateLocked();
  void restoreService(const std::string& svc, const std::optional<std::string>& saved);
  void loadSplitStateLocked();
  void saveSplitStateLocked();
  void removeSplitDNSLocked(const std::string& owner);
  void removeAllSplitDNSLocked();
  int removeStaleSplitDNSLocked();
  void cleanupTunnelServicesLocked(bool stale);
  void removeTunnelServiceKeysLocked(const std::string& base);
  bool listedByOtherOwnerLocked(const std::string& path, const std::string& except);
  void removeResolverFile(const std::string& path);

  platform::CommandResult exec(const std::string& name, const std::vector<std::string>& args,
                               platform::OutputMode mode, const std::string* input,
                               Duration timeout = std::chrono::seconds(60));
  platform::CommandResult read(const std::string& name, const std::vector<std::string>& args,
                               const std::string* input = nullptr);
  void quiet(const std::string& name, const std::vector<std::string>& args,
             const std::string* input = nullptr);
  std::string alongside() const;
  std::string primaryDevice() const;

  SystemDeps d_;
  platform::CommandRunner& runner_;
  rt::Clock& clock_;
  tun::Host host_;  // the route commands of crash recovery, and the slow-step log

  std::mutex mu_;  // savedDNSMu
  // Service -> its servers before the first takeover; none when they could not be read.
  std::map<std::string, std::optional<std::string>> savedDNS_;
  std::map<std::string, splitEntry> splitDNS_;
  bool splitLoaded_ = false;
  std::atomic<bool> splitNoteLogged_{false};
};

// The process-wide System of the running client (real tools and files).
System& DefaultSystem();

// Parsers and predicates.
std::map<std::string, std::string> parseNetworkServiceOrder(const std::string& out);
std::vector<std::string> parseSCUtilListKeys(const std::string& out, const std::string& prefix);
std::string splitServiceKey(const std::string& owner);
std::string resolverFileName(const std::string& domain);
struct ServiceKey {
  std::string base;
  int pid = 0;
  bool ours = false;
};
ServiceKey parseTunnelServiceKey(const std::string& key);
bool isUtunName(const std::string& s);
// The servers a saved text restores to: {"empty"} for none, the words when every word is an
// address, nothing (leave the service alone) for any other text.
std::optional<std::vector<std::string>> savedServers(const std::string& saved);
// The address a service's DNS is set to: an IP literal, a port dropped. The session may hand
// over the tunnel's DNS as "host:port"; networksetup and scutil take bare addresses only, and
// the text goes into a scutil script, so nothing but an address may pass.
Result<std::string> bareDNSAddress(const std::string& dnsIP);
// Whether path is a regular file (not through a link) owned by the effective user.
bool ownedByUs(const std::string& path);

}  // namespace nv::dns
