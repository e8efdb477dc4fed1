// The DNS services of this package as the client runtime holds them (client/hostnet/hostnet.h):
// the forwarder factory, and a Tun that takes its DNS, split-DNS, network-service
// and recovery calls here while every other call goes to the Tun it wraps.
#pragma once

#include "client/dns/system.h"
#include "client/hostnet/hostnet.h"

namespace nv::dns {

// New gives forwarders of this package.
hostnet::Dns& HostNetDns();

// base with RecoverDNS, SetTunnelService, RemoveTunnelService, SetDNS, SetDNSAfterFailure,
// SetSplitDNS, RestoreDNS and RestoreDNSFor done by sys. Both must outlive the result.
std::unique_ptr<hostnet::Tun> WithSystemDNS(hostnet::Tun& base, System& sys);

// WithSystemDNS(base, DefaultSystem()), made once per process.
hostnet::Tun& TunWithDNS(hostnet::Tun& base);

}  // namespace nv::dns
