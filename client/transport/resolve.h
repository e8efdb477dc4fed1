// Host resolution for the dialers: the host part of "host:port" is replaced by an address just
// before the dial. Resolution never fails a dial: an unresolvable name is handed on unchanged and
// the connect reports the failure.
#pragma once

#include <functional>
#include <string>

namespace nv::transport {

// Turns a host name into an address text, or returns the host unchanged.
using HostResolver = std::function<std::string(const std::string& host)>;

// Replaces the process's resolver (DNS-over-HTTPS, system resolver, last-known-good cache of
// package dnscache) for the dialers; tests install one that never leaves the machine. Null
// restores the default.
void SetHostResolver(HostResolver r);

// "host:port" with the host resolved (an IPv6 result in brackets); an address without a port
// comes back unchanged, as does an IP literal host.
std::string resolveAddr(const std::string& addr);

}  // namespace nv::transport
