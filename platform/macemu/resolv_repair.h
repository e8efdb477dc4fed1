// A resolv.conf that networksetup rewrote and whose saved original went with a restart: the
// state folder is under /run, which a reboot empties, while the file itself stays. On a Mac the
// DNS setting of a service outlives a restart; here it would leave the machine pointing at a
// forwarder that no longer runs, with nothing to put back.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nv::macemu {

inline constexpr const char* kResolvHeader =
    "# written by nv-macemu networksetup; the original is kept in ";

// The nameservers of such a leftover file (its first line names a saved original that does
// not exist); empty for any other file.
std::vector<std::string> LeftoverNameservers(const std::string& resolvConf);

// The resolvers the network hands out, in order: those of systemd-resolved's and
// NetworkManager's upstream files ($NV_MACEMU_NETWORK_RESOLV: a colon-separated list of
// files instead), then the uplink's gateway; never one of `dead`.
std::vector<std::string> NetworkResolvers(const std::string& gateway,
                                          const std::vector<std::string>& dead);

// The first candidate that answers a DNS query within a second, else the first one; empty
// without candidates. *answered says which case it was.
std::string PickResolver(const std::vector<std::string>& candidates,
                         const std::function<bool(const std::string&)>& answers, bool* answered);
bool AnswersDNS(const std::string& ip);

// The leftover file without its header and nameserver lines, with `server` as its resolver.
std::string RepairedResolvConf(const std::string& resolvConf, const std::string& server);

}  // namespace nv::macemu
