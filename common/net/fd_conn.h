// A StreamConn on a socket descriptor, built on poll() with one wake event that both directions
// watch, so that deadlines set from another thread and Close from any thread take effect at once.
// Also the hooks through which a platform layer may protect or supply the sockets a tunnel uses.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/net/stream_conn.h"
#include "common/rt/sync.h"

namespace nv::net {

// Asked about every socket before use: true when it may be used.
using ProtectFn = std::function<bool(int fd)>;
// Opens a connected TCP socket to "host:port" itself; negative on failure.
using DialFn = std::function<int(const std::string& address)>;

class FdConn : public StreamConn {
 public:
  ~FdConn() override;
  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  Error CloseWrite() override;
  // Hands the descriptor to a lingerer that the shared readable watch drives (no thread of its
  // own); the FdConn is closed for its users at once.
  Error CloseLingering(std::chrono::milliseconds limit) override;
  // Closes with a reset: what was not sent yet is dropped, and the peer reads an error, never an
  // end of stream, so a stream cut short is not taken for a whole one.
  Error Reset() override;
  // SO_LINGER with a zero time: the system resets the socket when the process ends with it open.
  void CutIfLeftOpen(bool on) override;
  bool ReadPending() override;
  bool ReadableWithin(std::chrono::milliseconds wait) override;
  bool WaitsForInput() const override { return true; }
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override { return remote_; }
  Error SetDeadline(Time t) override { return SetDeadlines(true, true, t); }
  Error SetReadDeadline(Time t) override { return SetDeadlines(true, false, t); }
  Error SetWriteDeadline(Time t) override { return SetDeadlines(false, true, t); }
  // Adjacent parts (one buffer split in pieces) go out with one write, WriteParts' too, and a
  // few scattered ones with one sendmsg: a TCP peer sees the same byte stream, without a tiny
  // segment for each small part.
  IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override;
  Error WaitReadable() override;
  bool NotifyReadable(std::function<void()> ready) override;
  bool NotifyFailed(std::function<void()> failed) override;
  IoResult TryWrite(std::span<const uint8_t> buf) override;
  bool WritesWithoutWaiting() const override { return is_socket_; }
  // Reads what is there now without waiting: n == 0 with no error when nothing has come yet (the
  // caller then waits with NotifyReadable). End of stream and failures are as Read gives them.
  IoResult TryRead(std::span<uint8_t> buf) override;
  bool ReadsWithoutWaiting() const override { return true; }
  // A lingering close is the watch's, and a close sends nothing of its own.
  bool ClosesWithoutWaiting() const override { return true; }
  // TryRead that leaves what it reads in the socket, for a parser that takes only what is its
  // own of what has come (one read where it would make one per field). Sockets only: anything
  // else fails.
  IoResult TryPeek(std::span<uint8_t> buf);
  bool WritableWithin(std::chrono::milliseconds wait) override;
  bool NotifyWritable(std::function<void()> ready) override;
  int Fd() const { return fd_; }
  // Sets the socket's unsent limit (TCP_NOTSENT_LOWAT) unless it has it already. Fails
  // harmlessly where it does not apply (not TCP).
  void LimitUnsent(size_t limit);
  // For a socket accepted from a listener set up for relays (TcpListener::ForRelays): it came
  // with that unsent limit and with the cut on exit (CutIfLeftOpen) on.
  void InheritRelayOptions(size_t unsent_limit);
  // A socket's TryWrite never waits; another descriptor's may (a blocking pipe).
  bool IsSocket() const { return is_socket_; }
  // What a TCP socket can take now before a write waits: the peer's receive window less the
  // bytes in flight, plus what `unsent_limit` (the socket's TCP_NOTSENT_LOWAT) leaves of its
  // unsent bytes. SIZE_MAX when the socket cannot tell (not TCP).
  size_t SendRoom(size_t unsent_limit) const;

  // Takes ownership of fd (a connected stream socket) on success only.
  static Result<std::shared_ptr<FdConn>> New(int fd);
  // The same for a TCP socket that its maker opened non-blocking and whose peer it knows (from
  // accept or connect): nothing has to be asked of the system, a few calls fewer per connection.
  static Result<std::shared_ptr<FdConn>> NewTCP(int fd, const sockaddr* peer);

 private:
  FdConn() = default;
  // Close's work, up to the descriptor: the FdConn is closed for every user, and no Read or
  // Write is in progress when it returns. how: the shutdown(2) to send first, or -1 for none.
  // Returns 0, or the errno of that shutdown.
  int Shut(int how);
  Error SetDeadlines(bool read, bool write, Time t);
  // flags: recv's (MSG_PEEK), for a socket.
  IoResult ReadLocked(std::span<uint8_t> buf, bool* again, int flags);
  Error CheckDeadline(bool read) const;  // lock-free: reads the atomics below
  IoResult WriteScattered(std::span<const std::span<const uint8_t>> parts);
  IoResult WriteVec(struct iovec* iov, size_t count, size_t total);
  Error WaitFd(bool read);
  // ReadableWithin (dir 0) and WritableWithin (dir 1), under that direction's lock.
  bool ReadyWithin(int dir, std::chrono::milliseconds wait);
  // Signals the wake event once for the directions in dirs (bit 0 read, bit 1 write) that have
  // a waiter.
  Error WakeWaiting(int dirs);
  // The wake event, made by the first waiter that needs it (under rmu_ or wmu_, open).
  Error Wake(int* out);
  // A waiter of direction dir found the wake event readable: empties it, and signals it again
  // when the waiter of the other direction has a wake-up it has not seen yet.
  void TookWake(int dir);
  Error SetDeadlinesLocked(bool read, bool write, Time t, uint64_t* watch, uint64_t* wwatch);
  static void FireWatch(uint64_t id);

  // The reader and the writer run on different threads at full rate: on their paths they only
  // load these atomics, so the two never bounce a lock's cache line between them. mu_ orders
  // the writers of the atomics (deadline changes, Close) against the wake signals.
  int fd_ = -1;
  rt::Once close_once_;
  Error close_err_;
  mutable std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_until_{0};  // system_clock nanoseconds; 0 = none
  std::atomic<int64_t> write_until_{0};
  // One Read at a time, one Write at a time. Close takes both after waking the two directions,
  // so it closes descriptors only when no Read or Write can still use them.
  alignas(64) std::mutex rmu_;
  alignas(64) std::mutex wmu_;
  Addr remote_;
  // Asked of the system the first time it is wanted (rarely: a proxied connection never is),
  // under mu_ and only while the descriptor is open.
  mutable Addr local_;
  mutable bool local_known_ = false;
  // One eventfd for both directions (two descriptors per connection instead of four: a busy
  // proxy holds thousands). A signal wakes every poll on it; wakes_ counts the signals meant
  // for each direction and seen_ what that direction's waiter has taken into account, so a
  // waiter that drains a signal meant for the other passes it on.
  // -1 until a waiter needs it: a connection that only ever parks on the watch makes none.
  std::atomic<int> wake_{-1};
  std::atomic<uint64_t> wakes_[2] = {0, 0};
  std::atomic<uint64_t> seen_[2] = {0, 0};
  std::atomic<bool> waiting_[2] = {false, false};
  std::atomic<bool> cut_if_left_open_{false};
  std::atomic<bool> watched_{false};  // the shared watch has watched fd_ (it forgets it at close)
  std::atomic<size_t> unsent_limit_{0};  // the socket's TCP_NOTSENT_LOWAT, 0 when unknown
  bool is_socket_ = false;   // recv/send skip the file layer that read/write go through
  bool is_stream_ = false;   // a stream socket (SOCK_STREAM)
  uint64_t fail_watch_ = 0;  // under mu_: NotifyFailed's id in the shared watch
  uint64_t wwatch_ = 0;      // under mu_: the pending NotifyWritable's id in the shared watch
  uint64_t watch_ = 0;       // under mu_: the pending NotifyReadable's id in the shared watch
};

// What a local application's socket may hold that it has not sent yet (TCP_NOTSENT_LOWAT), while
// a relay writes it. Linux wakes a writer blocked on a full send buffer only once a third of the
// buffer is free, and that buffer grows to megabytes: toward an application reading at a steady
// pace, the relay's writes (and the byte counters that follow them) then moved in steps of about
// a megabyte and a half, and a steady download read as bursts and pauses. With this limit the
// writes follow what the application takes; a fast reader is not held back, since loopback data
// is sent at once.
inline constexpr size_t kLocalUnsentLimit = 128 * 1024;

// TCP keepalive on every dialled, accepted and adopted socket: the first probe after 15 s of
// silence, then one every 15 s, and the connection fails ("i/o timeout") after 9 unanswered
// probes. A peer host that vanished without a word (powered off, dropped off the network)
// otherwise holds a relay open for ever. Failures are ignored (not a TCP socket).
inline constexpr int kKeepAliveIdleSeconds = 15;
inline constexpr int kKeepAliveIntervalSeconds = 15;
inline constexpr int kKeepAliveProbes = 9;
// period, when positive, replaces the idle time and the interval.
void SetKeepAlive(int fd, Duration period = Duration::zero());

// Go's formatting of a socket address: "1.2.3.4:80", "[::1]:80", "[fe80::1%2]:80".
Addr SockAddrToAddr(const sockaddr* sa, const char* network);

// Hooks: with no dialFn returns nullptr and no error (dial normally).
Result<StreamConnPtr> DialPlatform(const DialFn& dial_fn, const ProtectFn& protect_fn,
                                   const std::string& address);
Error ProtectFd(int fd, const ProtectFn& protect_fn);
Result<StreamConnPtr> ConnFromFd(int fd);

}  // namespace nv::net
