// CarrierOutput: what a stream layered on a carrier (TLS records on a socket) has produced for
// it but the carrier had no room for yet. A TryWrite of the stream leaves that output queued and
// returns; the carrier's write readiness then sends it on, on the watch's thread, with no thread
// of the stream's waiting, and tells the stream's NotifyWritable waiter once it has all gone (or
// the carrier failed or closed).
//
// It is also the owner's write lock (lock, try_lock, unlock): every write of the owner's, and
// whatever sends its queue, holds it. A readiness report that comes while another holds the lock
// is handled by that holder when it lets go, so no report is lost and the watch's thread never
// waits for a writer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/net/stream_conn.h"

namespace nv::net {

class CarrierOutput {
 public:
  // send runs with the lock held: it writes what the carrier takes now of the owner's queue and
  // returns true when output is left and nothing failed (the carrier was full).
  CarrierOutput(StreamConn& carrier, std::function<bool()> send)
      : carrier_(carrier), send_(std::move(send)) {}
  CarrierOutput(const CarrierOutput&) = delete;
  CarrierOutput& operator=(const CarrierOutput&) = delete;

  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock();

  // With the lock held, once send left output behind: the carrier's readiness sends the rest.
  // owner is what must be alive for that (the stream). False when the carrier cannot be watched
  // (a write deadline is set, it has closed, or it has no readiness): the caller then writes the
  // rest itself, waiting as a Write does.
  bool WaitRoomLocked(std::weak_ptr<void> owner);

  // The owner's NotifyWritable, with the lock held. pending: output is queued. Without queued
  // output (and no report outstanding) the carrier's own readiness is the stream's.
  bool NotifyWritableLocked(std::weak_ptr<void> owner, bool pending, std::function<void()> ready);

  // The owner's close, once it has set the carrier's write deadline to the close's limit: what
  // the owner still has for the carrier (queued output, then an end of its own) goes out before
  // the carrier closes. A writer that waits for a full carrier holds the lock until that deadline
  // at most; every other holder, above all the carrier's readiness sending queued output on,
  // holds it for a moment only, and the close comes after it: what it had not sent yet would
  // otherwise go with the carrier. send runs with the lock held: with wait, it sends everything,
  // waiting for room as a Write does; without, what the carrier takes now, and returns true when
  // some is left. A closer that may wait has send(true) run here. One that may not (the watch's
  // own thread may close a stream whose carrier closes without waiting) never waits for the lock
  // or for room: what a holder or a full carrier leaves, a worker finishes, then runs
  // close_carrier, keep held alive until then. True when a worker took the close over; false
  // when the caller closes the carrier now (without a worker, or keep, that is without the rest).
  bool SendBeforeClose(bool may_wait, const std::function<bool(bool wait)>& send,
                       std::function<void()> close_carrier, std::shared_ptr<void> keep);

 private:
  // The carrier's report of room.
  void OnRoom();
  // Under the lock: sends on after a report; the waiter to call once the lock is let go, if
  // the wait is over for it.
  std::function<void()> RoomLocked();

  StreamConn& carrier_;
  const std::function<bool()> send_;
  std::mutex mu_;
  // A report came while the lock was held: the holder handles it when it lets go.
  std::atomic<bool> poke_{false};
  bool armed_ = false;           // under mu_: a report of room is outstanding
  std::weak_ptr<void> owner_;    // under mu_: kept alive by the callback of that report
  std::function<void()> ready_;  // under mu_: NotifyWritable's, while output is queued
};

// For a close that does not wait (StreamConn::ClosesWithoutWaiting) whose carrier had no room
// for the last of its output: runs `rest` (that output sent, waiting under the close's limit,
// then the carrier closed) on a worker. False when no worker can take it: the caller then
// closes the carrier at once.
bool FinishOnWorker(std::function<void()> rest);

}  // namespace nv::net
