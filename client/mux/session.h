// A multiplexer session: many reliable streams over one carrier connection, in either role.
//
// Threads: one thread at a time holds the reader role: it reads the carrier, parses frames and
// hands data to streams. A stream Read waiting for data, or a Write waiting for window, takes the
// role itself when nobody holds it (on a socket carrier, without a deadline), so the frame it
// waits for wakes it straight from the carrier rather than through a second thread; it lets go
// once its wait is over, or when a frame it hands on wakes another thread that may take over.
// The session's own reader thread takes the role back when it stays unheld for a moment. A
// keep-alive thread pings the peer. Writers (stream Write and TryWrite, window updates, control
// answers from the reader) queue whole frames and never wait for the carrier: one writer sends
// the queue on, several frames per carrier write. Over a socket that writer is whichever thread
// found it idle, writing without waiting, and the socket's write readiness (on the process-wide
// watch) goes on once it is full; over a carrier whose writes wait, a writer thread of the
// session's own. The carrier must take something within ConnectionWriteTimeout while output
// waits; a carrier write that fails or times out ends the session. Timers (open
// acknowledgement, stream close, keep-alive, write timeout) run on the injected clock.
//
// Lifetime: the threads keep the session alive until it shuts down; Close (or losing the
// carrier) ends it and fails every stream. Close sends on what was queued before it (for at
// most kCloseFlush), then closes the carrier; losing the carrier drops it. Streams keep their
// session alive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "client/mux/frame.h"
#include "common/net/stream_conn.h"
#include "common/rt/clock.h"
#include "common/rt/waitable.h"

namespace nv::mux {

class Stream;
using StreamPtr = std::shared_ptr<Stream>;

struct Config {
  // Remote opens waiting for Accept; also the number of our opens awaiting their ACK.
  int AcceptBacklog = 256;
  // False for a side that never calls AcceptStream: every stream the peer opens is reset at
  // once, and nothing it sends on one is kept.
  bool AcceptStreams = true;
  bool EnableKeepAlive = true;
  Duration KeepAliveInterval = std::chrono::seconds(30);
  // Bounds each carrier write and the wait for a ping's answer.
  Duration ConnectionWriteTimeout = std::chrono::seconds(10);
  // Per-stream receive window; both sides start at 256 KiB and never grant beyond this.
  uint32_t MaxStreamWindowSize = 256 * 1024;
  // An open not acknowledged within this ends the session.
  Duration StreamOpenTimeout = std::chrono::seconds(75);
  // After our FIN, the peer has this long to close its side before the stream is reset.
  Duration StreamCloseTimeout = std::chrono::minutes(5);
  // Null: the system clock.
  rt::Clock* clock = nullptr;
};

inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

// The checks a session start applies ("mux session: %w" at the caller).
Error VerifyConfig(const Config& c);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Start a session over conn (taken over: the session closes it). Fails only on a bad config.
  static Result<std::shared_ptr<Session>> Client(net::StreamConnPtr conn, const Config& cfg);
  static Result<std::shared_ptr<Session>> Server(net::StreamConnPtr conn, const Config& cfg);
  ~Session();

  // Opens a stream; returns at once after sending the open (the ACK comes later). Waits while
  // AcceptBacklog opens are unacknowledged. Fails with ErrRemoteGoAway after the peer's normal
  // go-away, ErrStreamsExhausted when ids ran out, ErrSessionShutdown after the end.
  Result<StreamPtr> OpenStream() { return Open(true); }
  // OpenStream for a caller that must not wait: nullptr (no error) while the backlog is full;
  // it then waits with NotifyOpenRoom and tries again.
  Result<StreamPtr> TryOpenStream() { return Open(false); }
  // Calls ready once, from another thread (the carrier's reader, or whoever ends the session),
  // when an acknowledged open has made room, or the session ended. False when there is room
  // (or the session ended) already: ready is then never called.
  bool NotifyOpenRoom(std::function<void()> ready);
  // Blocks for the peer's next stream (acknowledging it); ErrSessionShutdown after the end, or at
  // once when the session accepts no streams.
  Result<StreamPtr> AcceptStream();
  // Tells the peer to open no more streams (go-away, reason normal); existing streams go on.
  Error GoAway();
  // Round trip of one ping; fails when no answer comes within ConnectionWriteTimeout.
  Result<Duration> Ping();
  // Ends the session: fails every stream, and closes the carrier once the frames queued before
  // it are out (no go-away is sent).
  Error Close();
  bool IsClosed() const;
  // Why the session ended (empty while it runs or after a plain Close).
  Error CloseReason() const;
  // Ready once the session has ended.
  const rt::Waitable& Done() const { return shutdown_; }
  size_t NumStreams() const;

  net::Addr LocalAddr() const { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const { return conn_->RemoteAddr(); }

  // Tests: the id the next open uses (odd for clients).
  void SetNextStreamIDForTest(uint32_t id);
  // Tests: a stream's thread, not the session's reader thread, reads the carrier now.
  bool StreamReadsCarrierForTest();

 private:
  friend class Stream;
  Session(net::StreamConnPtr conn, const Config& cfg, bool client);
  void Start();
  Result<StreamPtr> Open(bool wait);
  void ReadLoop();
  void KeepAliveLoop();
  Error HandleStreamFrame(const Header& h);
  Error HandlePing(const Header& h);
  Error HandleGoAway(const Header& h);
  Error IncomingStream(uint32_t id);
  Error Discard(uint32_t n);
  // Reader role. ReadFrame reads one frame (the header may already be buffered) and dispatches
  // it; ErrKicked: a kick cut the wait for the next header short, nothing is lost.
  Error ReadFrame();
  void EndOnReadError(const Error& err);
  bool AwaitRole();  // the reader thread: false once the session ended
  bool TryTakeRole();
  void TakeRoleLocked();
  // urgent: a complete frame waits in the read-ahead, so the reader thread takes over at once.
  void ReleaseRole(bool urgent);
  // Wakes the role's holder out of a carrier read (its stream closed or got a deadline).
  void KickReader();
  // A stream thread that took the role: reads frames until its wait is over (checked between
  // frames), `until` passed (kNoDeadline: no limit), or a frame woke another thread that may
  // take over; then lets go.
  void LeadFor(Stream& s, bool write, Time until);
  bool CompleteFrameBuffered(uint32_t* id = nullptr) const;
  net::IoResult ReadCarrier(std::span<uint8_t> buf, bool at_boundary);
  // Queues one frame (header and payload copied) for the carrier and returns without waiting;
  // fails only once the session has ended. A failed carrier write ends the session.
  Error SendFrame(const Header& h, std::span<const uint8_t> payload = {});
  // Whether the outgoing queue takes another data frame now (a writer that must not wait asks
  // before it sends, and parks with NotifyQueueRoom when it does not).
  bool QueueHasRoom();
  // Calls the stream's pending write callback once the queue has room again (or the session
  // ended). False when it has room already, or the session ended: nothing is then called.
  bool NotifyQueueRoom(std::weak_ptr<Stream> s);
  // Waits until the queue has room, the session ended or `until` passed (false then).
  bool AwaitQueueRoom(Time until);
  // The writer: sends what is queued, control frames first, each batch as one carrier write.
  // Over a socket it writes without waiting on whichever thread queued a frame, and the
  // socket's write readiness goes on with the rest; over a carrier that waits, the writer
  // thread does.
  void Drain();
  void WriterLoop();
  // Takes the next batch into out_ (write_mu_ held); false when nothing is queued.
  bool NextBatchLocked();
  // After progress: wakes whoever waits for queue room (write_mu_ held on entry, let go).
  void WroteLocked(std::unique_lock<std::mutex>& l, size_t n);
  void FailWrite(const Error& err);
  void ArmWriteTimer();
  // Frames the reader role's holder queues (grants for what it delivers, answers) wait until it
  // is about to read the carrier again: the frames of one read-ahead go out in one write.
  void FlushDeferred();
  bool DefersWrites() const;
  // This thread hands on what the reader role read, for the scope's life.
  struct DeferScope {
    explicit DeferScope(Session& s);
    ~DeferScope();
    const Session* prev;
  };
  // flush: a clean close; the carrier is closed once what was queued is out (or after
  // kCloseFlush).
  void Shutdown(Error reason, bool flush = false);
  void CloseCarrier();
  // Stream bookkeeping, called by streams.
  void RemoveStream(uint32_t id);
  void ReleaseOpenSlot();

  const net::StreamConnPtr conn_;
  const Config cfg_;
  rt::Clock& clock_;
  const bool client_;

  mutable std::mutex mu_;  // guards everything below up to write_mu_
  std::condition_variable cv_;  // accept queue, open slots
  std::map<uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> accept_q_;
  uint32_t next_id_;
  int opens_in_flight_ = 0;
  std::deque<std::function<void()>> open_room_;  // NotifyOpenRoom's waiters, one per slot freed
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  bool shutdown_flag_ = false;
  Error shutdown_err_;
  uint32_t ping_id_ = 0;
  std::map<uint32_t, std::shared_ptr<rt::Event>> pings_;

  // Outgoing frames. Window updates without FIN or RST, pings and go-aways go ahead of queued
  // data (they never wait behind a slow stream's bytes); data and the FIN/RST that end a stream
  // keep their order. Data is bounded by kQueueMax (a writer that finds it full waits for room
  // as it waits for window); control frames are always taken.
  static constexpr size_t kQueueMax = 512 * 1024;
  // How long a clean close sends on what was queued before it closes the carrier anyway.
  static constexpr auto kCloseFlush = std::chrono::seconds(5);
  const bool nonblocking_;  // the carrier takes writes without waiting (a socket)
  std::mutex write_mu_;     // guards the queue, the writer's state and room_waiters_
  std::condition_variable writer_cv_;  // the writer thread waits for frames
  std::condition_variable room_cv_;    // blocking writers wait for queue room
  std::vector<uint8_t> ctrl_, data_;
  // The batch under way (the writer's), and how much of it the carrier has taken.
  std::vector<uint8_t> out_;
  size_t out_off_ = 0;
  size_t queued_ = 0;        // bytes not yet taken by the carrier, batch included
  bool writing_ = false;     // a writer runs, or waits for the carrier's readiness
  bool write_failed_ = false;
  bool deferred_ = false;     // frames wait for FlushDeferred, nobody writes them yet
  uint64_t parks_ = 0;        // carrier waits so far, for the write timeout
  uint64_t written_ = 0;      // bytes the carrier took so far
  int room_waiting_ = 0;        // threads in AwaitQueueRoom
  bool write_timer_armed_ = false;
  uint64_t timer_written_ = 0;  // written_ when the write timer was set
  rt::TimerPtr write_timer_, flush_timer_;
  std::vector<std::weak_ptr<Stream>> room_waiters_;
  std::once_flag carrier_closed_;

  // The reader role's holder only: carrier input read ahead of the frame being parsed, so that
  // one read brings in a header together with its payload (often several frames).
  static constexpr size_t kReadAhead = 256 * 1024;
  std::unique_ptr<uint8_t[]> in_;
  size_t in_pos_ = 0, in_end_ = 0;
  static constexpr size_t kNoFill = SIZE_MAX;
  size_t fill_had_ = kNoFill;
  // Until `need` bytes (at most kReadAhead) are buffered; end of stream as ReadFull reports it.
  Error FillIn(size_t need);
  size_t InBuffered() const { return in_end_ - in_pos_; }
  // The next n buffered bytes (n <= InBuffered()), consumed; valid until the next FillIn.
  std::span<const uint8_t> TakeIn(size_t n) {
    std::span<const uint8_t> v(in_.get() + in_pos_, n);
    in_pos_ += n;
    return v;
  }
  // Fills out from the buffered bytes first and the rest straight from the carrier.
  Error ReadIn(std::span<uint8_t> out);

  // Whether a kick reaches a thread blocked in a carrier read: a socket carrier's read deadline
  // wakes it at once and loses nothing.
  const bool can_lead_;
  std::mutex role_mu_;               // guards the role's fields below
  std::condition_variable role_cv_;  // the reader thread waits here for the role
  bool role_held_ = false;
  bool role_by_stream_ = false;
  bool role_urgent_ = true;     // the reader thread takes the role without waiting
  bool reader_asleep_ = false;  // the reader thread waits untimed: wake it on release
  uint64_t role_takes_ = 0;
  uint64_t kicks_ = 0, kicks_seen_ = 0;
  // Role holder only: a dispatched frame woke a thread that may take the role over.
  bool woke_candidate_ = false;
  // Role holder only: the last data frame's stream, and whether that frame's stream differed
  // from the one before it. Handing the role to a woken thread pays while one stream's frames
  // follow each other (it reads its own next frame); while many streams' frames interleave,
  // the woken thread would mostly read others' frames, and until it is running nobody reads.
  uint32_t last_data_id_ = 0;
  bool interleaved_ = false;
  // Role holder only: whether to keep reading rather than hand the role to a woken thread.
  bool KeepRole();

  rt::Event shutdown_;
};

}  // namespace nv::mux
