// Stream relay: joins a local byte stream to a signed-in tunnel connection. Each read of the
// local stream becomes exactly one frame; each payload from the tunnel is written to the local
// stream as it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "client/tunnel/conn.h"
#include "client/tunnel/throttle.h"
#include "common/net/stream_conn.h"

namespace nv::tunnel {

// The program's shared traffic counters (many relays add to them at once).
struct ByteCounters {
  std::atomic<int64_t> In{0};   // bytes received from the tunnel server or a peer
  std::atomic<int64_t> Out{0};  // bytes sent toward the server or a peer
};

struct RelayStats {
  std::function<void(int64_t)> AddFromClient;  // bytes read from the local stream
  std::function<void(int64_t)> AddToClient;    // bytes written to the local stream
  std::shared_ptr<tunnel::Throttle> Throttle;  // null: unlimited

  // Callbacks that add to the shared counters: from the client to Out, to the client to In.
  static RelayStats Counting(ByteCounters& c) {
    return {[&c](int64_t n) { c.Out.fetch_add(n); }, [&c](int64_t n) { c.In.fetch_add(n); },
            nullptr};
  }
  // The same for a relay that may outlive the caller's reference: it keeps the counters.
  static RelayStats Counting(std::shared_ptr<ByteCounters> c) {
    return {[c](int64_t n) { c->Out.fetch_add(n); }, [c](int64_t n) { c->In.fetch_add(n); },
            nullptr};
  }
};

inline constexpr size_t kRelayBufferSize = 32768;

// Runs until both directions have stopped; on return both enc and plain are closed. stats may be
// null (no counting, no throttle). Nothing is reported: enc records its own close cause.
void RelayWithStats(const ConnPtr& enc, const net::StreamConnPtr& plain, const RelayStats* stats);

// The same relay without the caller's thread: returns at once. Each direction runs on a worker
// of the process-wide pool while it has something to move and holds none while its source is
// quiet (where the source can be watched). done runs once, on one of the relay's workers, after
// both directions have stopped and both enc and plain are closed. stats is copied (null: none).
void StartRelay(ConnPtr enc, net::StreamConnPtr plain, const RelayStats* stats,
                std::function<void()> done);

// The same, with the caller's thread taking the downlink's first turn itself (until it parks or
// the relay ends) instead of handing it to another worker: for a caller that is a pool task with
// nothing left to do, a hand-over less per connection. Returns once that turn is over.
void StartRelayHere(ConnPtr enc, net::StreamConnPtr plain, const RelayStats* stats,
                    std::function<void()> done);

// Tests: every run of a relay leg goes to starter instead of the shared worker pool (empty: the
// pool again). Set it while no relay runs.
void SetRelayTaskStarterForTest(std::function<void(std::function<void()>)> starter);

}  // namespace nv::tunnel
