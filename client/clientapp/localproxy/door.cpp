/*
 * Takes an accepted client from the end of its set-up to a running relay, or to a refusal.
 * OpenThroughDoor runs the set-up on its own thread and FinishOnWatch receives one that ended
 * elsewhere; both lead to FinishThroughDoor, which updates the session, lets the door speak and
 * hands both streams to relayCounted. Until that call FinishThroughDoor closes them itself; after
 * it the relay's end does.
 */
#include "client/clientapp/localproxy/door.h"

#include <system_error>

#include "client/clientapp/account/signin_hint.h"
#include "client/clientapp/localproxy/socks.h"
#include "client/clientapp/localproxy/socks_setup.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "common/rt/workers.h"

namespace nv::clientapp {

Error QuietClient::Prepare(net::StreamConn& raw, Time deadline) {
  if (Error e = raw.SetDeadline(deadline)) return Error::Wrap("set forwarding setup deadline", e);
  return {};
}

void OpenThroughDoor(net::StreamConnPtr client, const std::string& target, Door& door,
                     const SetUp& setUp, SOCKSSession* session,
                     const std::shared_ptr<tunnel::ByteCounters>& counters) {
  SetupStage stage = SetupStage::kDial;
  // setUp writes stage through the reference, so it has to finish before stage is copied into the
  // next call. A set-up that fails without touching it counts as a failed dial.
  auto conn = setUp(stage);
  FinishThroughDoor(std::move(client), target, door, stage, std::move(conn), session, counters,
                    true);
}

void FinishThroughDoor(net::StreamConnPtr client, const std::string& target, Door& door,
                       SetupStage stage, Result<tunnel::ConnPtr> conn, SOCKSSession* session,
                       const std::shared_ptr<tunnel::ByteCounters>& counters, bool here) {
  if (!conn) {
    // The line is logged before the session changes: the first failure is printed while the
    // session is still up, Failed then marks it down, and from then on the same line is only
    // counted.
    if (std::string line = door.FailureLine(stage, conn.error()); !line.empty()) {
      if (session) {
        session->LogFailure(line);
      } else {
        log::Print(line);
      }
    }
    if (session) {
      // A dial that failed for this host's own shortage says nothing of the server.
      ServerVerdict v = stage == SetupStage::kDial && !net::LocalShortage(conn.error())
                            ? ServerVerdict::silent
                            : setupVerdict(conn.error());
      // A server that refused the target has still answered, so the tunnel counts as up; a
      // shortage on this host gives unknown and changes nothing.
      if (v == ServerVerdict::answered) session->Opened();
      if (v == ServerVerdict::silent) session->Failed();
    }
    // Comes before Close, since the door may still send its answer to the client here.
    door.Refused(conn.error());
    client->Close();
    return;
  }
  if (session) session->Opened();
  std::function<void()> done;
  if (door.Announces()) {
    std::string shown = EscapeForLog(target);
    log::Printf("tunnel open → {}", shown);
    done = [shown = std::move(shown)] { log::Printf("tunnel closed ← {}", shown); };
  }
  net::StreamConnPtr stream = door.HandOver(client);
  if (!stream) {
    (*conn)->Close();
    client->Close();
    return;
  }
  relayCounted(*conn, stream, counters, std::move(done), here);
}

void FinishOnWatch(net::StreamConnPtr client, std::string target, std::shared_ptr<Door> door,
                   SetupStage stage, Result<tunnel::ConnPtr> conn,
                   std::shared_ptr<SOCKSSession> session,
                   std::shared_ptr<tunnel::ByteCounters> counters, const std::string& server) {
  if (conn || !SignInHintMayWait(conn.error(), server)) {
    return FinishThroughDoor(std::move(client), target, *door, stage, std::move(conn),
                             session.get(), counters, false);
  }
  // Only the error is carried over, as conn holds no tunnel on this path. The captures own what
  // the worker uses after this call has returned.
  offload([client = std::move(client), target = std::move(target), door = std::move(door), stage,
           err = conn.error(), session = std::move(session), counters = std::move(counters)] {
    FinishThroughDoor(client, target, *door, stage, err, session.get(), counters, true);
  });
}

void GoOpen(const net::StreamConnPtr& client, std::string_view what, std::function<void()> open) {
  try {
    rt::Go(std::move(open));
  } catch (const std::system_error& e) {
    (void)client->Reset();
    // One instance serves all callers, whatever their what, so the doors share a single line per
    // shortage.
    static net::ShortageLog* noThread = new net::ShortageLog();  // never destroyed: workers
    if (noThread->TellShortage()) {
      log::Print(Error::FromErrno(fmt::format("{}: no thread to open the tunnel, refused", what),
                                  e.code().value())
                     .Message());
    }
  }
}

// The relay runs on without the calling thread, which an idle connection would otherwise hold:
// the thread, a pool task with nothing left to do, takes the relay's first turn itself.
void relayCounted(const tunnel::ConnPtr& conn, const net::StreamConnPtr& local,
                  const std::shared_ptr<tunnel::ByteCounters>& counters,
                  std::function<void()> done, bool here) {
  tunnel::RelayStats stats;
  if (counters) stats = tunnel::RelayStats::Counting(counters);
  // The copies keep both ends alive until the relay is over; done runs first, ahead of the closes.
  auto ended = [conn, local, done = std::move(done)] {
    if (done) done();
    conn->Close();
    local->Close();
  };
  if (here) {
    tunnel::StartRelayHere(conn, local, counters ? &stats : nullptr, std::move(ended));
  } else {
    tunnel::StartRelay(conn, local, counters ? &stats : nullptr, std::move(ended));
  }
}

}  // namespace nv::clientapp
