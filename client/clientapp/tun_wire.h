// The start-up's RunTUN hook.
#pragma once

#include <memory>

#include "client/clientapp/services.h"
#include "client/clientapp/status.h"

namespace nv::clientapp {

// Runs TUN mode with the start-up's objects. status is the process's session record; null makes
// a private one (no loopback API then reads it).
Error RunTUNMode(StartupState& st, std::shared_ptr<TunnelStatus> status);

}  // namespace nv::clientapp
