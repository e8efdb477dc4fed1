// The TUN-mode flags of nv-testserver and the start of its TUN side.
#pragma once

#include <string>

#include "client/config/flagset.h"
#include "testing/nv-testserver/session.h"

namespace nv::testserver {

struct TUNFlags {
  bool on = false;
  std::string assign, dev, cidr, control, http, servers, pool;
};

void RegisterTUNFlags(config::FlagSet& fs, TUNFlags& f);
// With -tun: opens the device, the control socket and the HTTP listener and puts the TUN server
// into cfg. Nothing when -tun is off.
Error StartTUN(const TUNFlags& f, SessionConfig& cfg);

}  // namespace nv::testserver
