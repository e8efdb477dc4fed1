// wsConn: a WebSocket connection as a byte stream. Each Write is one binary message; Read runs
// across message boundaries (never spanning two in one call) and ignores the message type.
//
// Deadlines: the read deadline is the carrier's own. The write deadline is enforced here by a
// watchdog timer on the injected clock that closes the connection when a send is still blocked
// at the deadline, because a blocked send cannot be abandoned half way without corrupting the
// frame stream. A deadline already past when a Write starts fails only that Write.
//
// Threading: one Read and one Write at a time (each under its own lock); deadline setters and
// Close from any thread. `deadline_mu_` is never held across a network operation, and the
// watchdog releases it before it closes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "client/transport/ws_frame.h"
#include "common/rt/clock.h"

namespace nv::transport {

class wsConn : public net::StreamConn, public std::enable_shared_from_this<wsConn> {
 public:
  // raw: the (TLS or TCP) connection after the opening handshake; leftover: the frame bytes
  // that arrived with the handshake. The clock runs the write watchdog and must outlive this.
  static std::shared_ptr<wsConn> New(net::StreamConnPtr raw, WsRole role, std::string leftover,
                                     rt::Clock& clock);
  ~wsConn() override;

  net::IoResult Read(std::span<uint8_t> buf) override;
  // Takes only frames, or parts of a frame's payload, that have come; stops short of a ping or
  // a close, whose answer is a write that may wait (NotifyReadable then says it cannot park, and
  // a Read answers it). Over a carrier that reads without waiting only.
  net::IoResult TryRead(std::span<uint8_t> buf) override;
  bool ReadsWithoutWaiting() const override {
    return framer_.raw_ptr()->ReadsWithoutWaiting();
  }
  // Nothing that TryWrite took still waits for the carrier (a close sends it first, waiting),
  // and the carrier's own close does not wait.
  bool ClosesWithoutWaiting() const override;
  net::IoResult Write(std::span<const uint8_t> buf) override;
  // Each part one message, as the default does, sent together.
  net::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override;
  Error Close() override { return CloseWith(std::nullopt); }
  // Close, without sending on a message TryWrite took that still waits for the carrier.
  Error Abort() override { return CloseWith(std::nullopt, false); }
  // Close, with the carrier's lingering close.
  Error CloseLingering(std::chrono::milliseconds limit) override { return CloseWith(limit); }
  net::Addr LocalAddr() const override { return framer_.raw_ptr()->LocalAddr(); }
  net::Addr RemoteAddr() const override { return framer_.raw_ptr()->RemoteAddr(); }
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  // Waiting for input is the carrier's: a quiet connection holds no thread where the carrier
  // can be watched. Bytes the frame layer already holds count as input.
  bool WaitsForInput() const override { return framer_.raw_ptr()->WaitsForInput(); }
  bool ReadPending() override;
  bool ReadableWithin(std::chrono::milliseconds wait) override;
  Error WaitReadable() override;
  bool NotifyReadable(std::function<void()> ready) override;
  // One message per call, taken whole or (while one taken before still waits for the carrier)
  // not at all; the carrier's readiness sends it on, so no thread waits for a peer that does not
  // read. Under a write deadline it is Write.
  net::IoResult TryWrite(std::span<const uint8_t> buf) override;
  bool WritesMessagesWithoutWaiting() const override { return true; }
  bool WritableWithin(std::chrono::milliseconds wait) override;
  bool NotifyWritable(std::function<void()> ready) override;
  // Bytes of buffer held now; while no Read or Write is under way.
  size_t BufferBytes() const { return framer_.BufferBytes(); }

 private:
  Error CloseWith(std::optional<std::chrono::milliseconds> linger, bool flush = true);
  // Read and TryRead, under read_mu_.
  net::IoResult ReadLocked(std::span<uint8_t> buf);
  // NotifyWritable's waiter, taken once: by the carrier's report or by a write deadline.
  std::function<void()> TakeWritable();
  wsConn(net::StreamConnPtr raw, WsRole role, std::string leftover, rt::Clock& clock);
  Error BeginWrite();
  Error EndWrite(Error sendErr);
  // Re-arms the watchdog for the current write deadline; deadline_mu_ held.
  void ArmWriteDeadline();
  void OnWatchdog(uint64_t generation);

  mutable WsFramer framer_;  // mutable: ClosesWithoutWaiting asks it under its lock
  rt::Clock& clock_;

  std::mutex read_mu_;
  bool has_reader_ = false;  // a message is being consumed
  std::mutex write_mu_;

  std::mutex deadline_mu_;  // guards closed_ and the write-deadline record
  struct {
    Time at{};
    rt::TimerPtr timer;
    uint64_t generation = 0;
    bool active = false;
    bool timedOut = false;
  } write_deadline_;
  bool closed_ = false;
  // NotifyWritable's waiter while it waits (shared with the report that calls it).
  std::shared_ptr<std::function<void()>> writable_;

  std::once_flag close_once_;
  Error close_err_;
};

}  // namespace nv::transport
