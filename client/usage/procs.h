// Process attribution: the flows' local sockets matched to their owning processes through
// "lsof -nP -iTCP -iUDP -Fpcn", whose listing is cached for 2 s.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/usage/tracker.h"
#include "platform/runner.h"

namespace nv::usage {

inline constexpr size_t maxProcs = 128;

// "6:52144": protocol number, ":" and local port.
std::string ownerKey(uint8_t proto, uint16_t localPort);
// Owner key -> command name; an empty name marks a socket looked for and not found.
using ownerMap = std::unordered_map<std::string, std::string>;

// Without a protocol line ("P") a socket's name is recorded for TCP and UDP alike: the command
// line gives names and ports only, and a port number held by two programs under the two
// protocols at once is the rare case.
ownerMap parseLsofOutput(const std::string& text);
struct lsofName {
  uint16_t port = 0;
  bool ok = false;
};
lsofName parseLsofName(std::string name);

std::vector<std::string> flowOwnerKeys(const std::vector<Flow>& flows);
std::vector<Proc> aggregateProcs(const std::vector<Flow>& flows, const ownerMap& owners);

class ownerCache {
 public:
  ownerMap get(std::chrono::milliseconds ttl, const std::vector<std::string>& need,
               const std::function<ownerMap()>& load);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point at_{};
  bool loaded_ = false;
  ownerMap owners_;
};

// Runs lsof through runner (500 ms limit); an empty map on any failure.
ownerMap loadOwners(platform::CommandRunner& runner);

// The process list of a snapshot: the process-wide cache over the real tool.
std::vector<Proc> lookupProcs(const std::vector<Flow>& flows);

}  // namespace nv::usage
