// The start-up's RunTUN hook.
#pragma once

#include <functional>
#include <memory>

#include "client/clientapp/api/status.h"
#include "client/clientapp/startup/services.h"
#include "common/rt/chan.h"

namespace nv::clientapp {

// Runs TUN mode with the start-up's objects. status is the process's session record; null makes
// a private one (no loopback API then reads it). migrateCh: the prober's switches (null without
// a prober).
Error RunTUNMode(StartupState& st, std::shared_ptr<TunnelStatus> status,
                 std::shared_ptr<rt::Chan<std::string>> migrateCh,
                 std::function<void(bool)> setCacheFirst);

}  // namespace nv::clientapp
