// Make-before-break migration for TUN mode: a spare connection to the target server is dialled,
// signed in, put into TUN mode and given its assignment while the old connection keeps carrying
// traffic; only then is the old one closed, and the session loop adopts the spare without
// touching the device, the routes or DNS.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "client/clientapp/api/status.h"
#include "client/clientapp/tunmode/tun_run.h"
#include "common/rt/chan.h"
#include "common/rt/context.h"

namespace nv::clientapp {

// One ready spare at most, shared by the migrator (which fills it) and the loop (which empties
// it). Whoever takes a spare out, or replaces one, closes the connection it drops.
using PendingMigration = std::atomic<std::shared_ptr<TunMigration>>;

// Prepares one spare for a server; on failure nothing it made is left open.
using PrepareMigration = std::function<Result<std::shared_ptr<TunMigration>>(
    const rt::ContextPtr& ctx, const std::string& server)>;

// The migrator task. Each request cancels the attempt in flight and drops an unadopted spare;
// a result of the latest attempt fills `pending` (or is logged as a failure) and then closes
// the connection that was live when its request came, which ends the old relay. Returns when
// ctx ends, after its attempts have returned and any pending spare is closed.
void runTUNMigrator(const rt::ContextPtr& ctx, rt::Chan<std::string>& requests,
                    PendingMigration& pending, TunnelStatus& st, const PrepareMigration& prepare);

// Dials `server` and sets a spare up like the loop's own connections, checking ctx between
// the steps. Errors: "dial: ...", "set handshake deadline: ...", "auth: ...",
// "mode announce: ...", "clear handshake deadline: ...", the cipher's and the assignment
// handshake's own errors, or ctx's error.
Result<std::shared_ptr<TunMigration>> prepareTUNMigration(
    const rt::ContextPtr& ctx, const std::string& server,
    const std::function<Result<net::StreamConnPtr>(const std::string&)>& dial, TUNSetupArgs args);

}  // namespace nv::clientapp
