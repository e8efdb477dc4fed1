// The one way the local doors (SOCKS, HTTP CONNECT, -forward) open a tunnel for a connection
// they accepted: dial, set-up, the door's answer to its client, the failure line and the session
// state, then the relay. What differs between the doors is only what they say: the SOCKS reply,
// the HTTP status, nothing for a forward, and their log lines.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/tunnel/conn.h"
#include "client/tunnel/relay.h"
#include "common/error.h"
#include "common/net/stream_conn.h"
#include "common/rt/time.h"

namespace nv::clientapp {

class SOCKSSession;

// What a door's client hears while the set-up runs, as two of its steps.
class TunnelClient {
 public:
  virtual ~TunnelClient() = default;
  // First, with the set-up's limit: what the door's answer must keep to. An error fails the
  // set-up with its own text.
  virtual Error Prepare(net::StreamConn& raw, Time deadline) = 0;
  // Last, once the server has accepted the target: the door's word of success inside the
  // set-up (the SOCKS reply). An error fails the set-up.
  virtual Error Accepted() { return {}; }
};

// A door's client that hears nothing during the set-up (a forward, the HTTP proxy, whose 200
// comes with the hand-over).
class QuietClient : public TunnelClient {
 public:
  Error Prepare(net::StreamConn& raw, Time deadline) override;
};

// QuietClient for a set-up that waits on the watch: its limit is a timer that closes the
// stream, so nothing sets a deadline.
class WatchedQuietClient : public TunnelClient {
 public:
  Error Prepare(net::StreamConn&, Time) override { return {}; }
};

// Where a set-up failed: dialling the server, or setting the tunnel up over the dialled carrier.
enum class SetupStage { kDial, kEstablish };

// What a door says and does around a set-up, beyond its client's steps.
class Door {
 public:
  virtual ~Door() = default;
  // The log line for a tunnel that did not open ("" for none).
  virtual std::string FailureLine(SetupStage stage, const Error& err) = 0;
  // The door's answer to a tunnel that did not open (the client is closed right after).
  virtual void Refused(const Error& why) { (void)why; }
  // The stream the relay carries, once the tunnel is open (the HTTP proxy answers 200 here);
  // null when the client cannot take it, which closes both.
  virtual net::StreamConnPtr HandOver(net::StreamConnPtr client) { return client; }
  // Whether the tunnel's opening and closing are logged ("tunnel open → ", "tunnel closed ← ").
  virtual bool Announces() const { return false; }
};

// Dials and sets up one tunnel; stage says where a failure came from.
using SetUp = std::function<Result<tunnel::ConnPtr>(SetupStage& stage)>;

// Opens a tunnel for client to target through setUp and serves it until the relay ends: the
// failure line (counted by session while the tunnel is down; null: logged as is) and the door's
// refusal on failure, session state on the way, then the hand-over and the relay, counting into
// counters (null: nothing counted). Every way out closes client.
void OpenThroughDoor(net::StreamConnPtr client, const std::string& target, Door& door,
                     const SetUp& setUp, SOCKSSession* session,
                     const std::shared_ptr<tunnel::ByteCounters>& counters);

// OpenThroughDoor once the set-up has ended (stage: where it failed), for a set-up that ended
// elsewhere (on the watch). here: this thread takes the relay's first turn (a pool task with
// nothing left to do), else the relay starts without it (the watch must not run it).
void FinishThroughDoor(net::StreamConnPtr client, const std::string& target, Door& door,
                       SetupStage stage, Result<tunnel::ConnPtr> conn, SOCKSSession* session,
                       const std::shared_ptr<tunnel::ByteCounters>& counters, bool here);

// FinishThroughDoor for a set-up that ended on the watch (or on the thread of its limit): the
// relay starts without this thread, and a failure whose line may ask server an HTTP question
// (SignInHintMayWait) is told from a worker.
void FinishOnWatch(net::StreamConnPtr client, std::string target, std::shared_ptr<Door> door,
                   SetupStage stage, Result<tunnel::ConnPtr> conn,
                   std::shared_ptr<SOCKSSession> session,
                   std::shared_ptr<tunnel::ByteCounters> counters, const std::string& server);

// Runs open on a worker: the set-up of a door whose client has said what it wants (the watch
// heard it, and the watch must not wait). With no thread to be had (the system's task limit) the
// client is refused with a reset at once, which "<what>: no thread to open the tunnel, refused"
// says once per shortage.
void GoOpen(const net::StreamConnPtr& client, std::string_view what, std::function<void()> open);

// Starts the relay between a ready tunnel connection and a local stream, which runs until
// either ends and then closes both; bytes from local count as Out, bytes to it as In. done (may
// be empty) runs once it has ended. Returns once the relay waits (it then holds no thread) or
// has ended.
void relayCounted(const tunnel::ConnPtr& conn, const net::StreamConnPtr& local,
                  const std::shared_ptr<tunnel::ByteCounters>& counters,
                  std::function<void()> done = nullptr, bool here = true);

}  // namespace nv::clientapp
