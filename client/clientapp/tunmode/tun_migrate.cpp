#include "client/clientapp/tunmode/tun_migrate.h"

#include <list>
#include <thread>

#include "client/tunnel/conn.h"
#include "common/log.h"

namespace nv::clientapp {

namespace {

struct MigrationResult {
  uint64_t generation = 0;
  std::shared_ptr<TunMigration> migration;
  Error err;
  tunnel::ConnPtr original;  // live when the request was taken
  std::string server;
};

void closeSpare(const std::shared_ptr<TunMigration>& m) {
  if (m && m->conn) m->conn->closeWith(Error());
}

}  // namespace

void runTUNMigrator(const rt::ContextPtr& ctx, rt::Chan<std::string>& requests,
                    PendingMigration& pending, TunnelStatus& st, const PrepareMigration& prepare) {
  // Hand-over without a buffer: an attempt cancelled while it waits to deliver closes its own
  // spare, so a superseded spare can never slip into the slot.
  auto results = std::make_shared<rt::Chan<MigrationResult>>(0);
  uint64_t generation = 0;
  rt::CancelFunc cancelInFlight;
  // Attempts run the caller's prepare function, which may use state that lives only as long as
  // this task's caller: they are joined before returning. Finished ones are reaped as we go.
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> attempts;
  auto reap = [&](bool all) {
    for (auto it = attempts.begin(); it != attempts.end();) {
      if (all || it->second->load()) {
        it->first.join();
        it = attempts.erase(it);
      } else {
        ++it;
      }
    }
  };
  bool requestsOpen = true;

  for (;;) {
    std::vector<const rt::Waitable*> ws = {&ctx->Done(), &results->RecvReady()};
    if (requestsOpen) ws.push_back(&requests.RecvReady());
    int w = rt::WaitAny(ws);
    if (w == 0 || ctx->IsDone()) break;

    if (w == 2) {
      auto server = requests.TryRecv();
      if (!server) {
        if (requests.Closed()) requestsOpen = false;
        continue;
      }
      if (cancelInFlight) cancelInFlight();
      closeSpare(pending.exchange(nullptr));
      auto [attemptCtx, cancel] = rt::WithCancel(ctx);
      cancelInFlight = cancel;
      ++generation;
      MigrationResult base{generation, nullptr, Error(), st.Conn(), *server};
      auto finished = std::make_shared<std::atomic<bool>>(false);
      reap(false);
      attempts.emplace_back(std::thread([attemptCtx, base, results, finished, &prepare]() mutable {
                              auto r = prepare(attemptCtx, base.server);
                              if (r.ok()) {
                                base.migration = *r;
                              } else {
                                base.err = r.error();
                              }
                              auto spare = base.migration;
                              if (!results->Send(std::move(base), attemptCtx)) closeSpare(spare);
                              finished->store(true);
                            }),
                            finished);
      continue;
    }

    auto r = results->TryRecv();
    if (!r) continue;
    if (ctx->IsDone() || r->generation != generation) {
      closeSpare(r->migration);
      continue;
    }
    if (r->err) {
      log::Printf("migrate: prepare {}: {}", r->server, r->err.Message());
    } else {
      closeSpare(pending.exchange(r->migration));
      log::Printf("migrate: ready {} ({}) — swapping now", r->server,
                  r->migration->assignment.CIDR);
    }
    if (r->original) r->original->closeWith(Error());
  }

  if (cancelInFlight) cancelInFlight();
  reap(true);
  // An attempt may have delivered nothing but still be parked in the hand-over: it withdrew when
  // its context ended, so the channel is empty here.
  closeSpare(pending.exchange(nullptr));
}

Result<std::shared_ptr<TunMigration>> prepareTUNMigration(
    const rt::ContextPtr& ctx, const std::string& server,
    const std::function<Result<net::StreamConnPtr>(const std::string&)>& dial, TUNSetupArgs args) {
  if (ctx->IsDone()) return ctx->Err();
  auto raw = dial(server);
  if (!raw.ok()) return Error::Wrap("dial", raw.error());
  if (ctx->IsDone()) {
    (*raw)->Close();
    return ctx->Err();
  }
  args.ctx = ctx;
  TUNSetup s = establishPrimaryTUN(*raw, args);
  if (s.err) {
    // The spare's errors name the step as the loop's do, except that the cipher's and the
    // assignment's errors stand as they are.
    if (s.stage == "cipher" || s.stage == "handshake") return s.err.Cause();
    return s.err;
  }
  return std::make_shared<TunMigration>(TunMigration{s.conn, server, s.assignment});
}

}  // namespace nv::clientapp
