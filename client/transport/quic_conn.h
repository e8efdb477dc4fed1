// One QUIC connection on ngtcp2 and its streams, shared by the client transport and the test
// server. QConn owns the ngtcp2 connection and the GnuTLS session; every ngtcp2 call happens
// under its mutex. It does not own a socket or a thread: the loop that drives it (one thread per
// client connection; one thread per server socket) feeds it datagrams (OnDatagram), asks it to
// Flush packets out through a send function, and sleeps until Expiry or a Wake.
//
// Stream data: ngtcp2 keeps pointers into what it was given until the peer acknowledges it, so
// each stream's outgoing bytes live in immutable chunks released only on acknowledgement.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/net/stream_conn.h"

namespace nv::transport::quic {

class QStream;

// Bytes a stream may hold unacknowledged before Write waits.
inline constexpr size_t kStreamSendBuffer = 4 << 20;
// Bytes a stream may hold beyond what the peer's stream credit lets it send. A stream whose
// peer stopped reading (an abandoned upload) holds no more than this; one the peer keeps
// reading has the whole kStreamSendBuffer, because its credit runs ahead of what it sent.
inline constexpr size_t kSendBeyondCredit = 256 << 10;
// Free send buffer a blocked writer waits for before it goes on (or less, when that is all it
// has left to write, or when its room is bounded by credit): fewer hand-offs between the loop
// and the writer.
inline constexpr size_t kWriteMinRoom = kStreamSendBuffer / 4;
// Per-stream and per-connection receive windows. Connection credit goes back to the peer as
// soon as bytes reach a stream's buffer, so the connection window only bounds what is in
// flight: streams whose readers have paused hold their own stream's window and nothing of
// anyone else's, and cannot stop the others or a new stream's sign-in. What a paused stream
// holds is its stream window, which is why that starts small and grows only for streams whose
// readers keep up (QStream::TuneWindowLocked); the engine's own tuning is off, since it grows a
// window on any fast read, and the first few hundred KiB a slow local client is sent are read
// fast (its socket buffers take them).
inline constexpr uint64_t kStreamWindow = 16 << 10;
inline constexpr uint64_t kConnWindow = 16 << 20;
// The most a stream's window grows to, and the engine's ceiling for the connection's window.
inline constexpr uint64_t kMaxStreamWindow = 16 << 20;
inline constexpr uint64_t kMaxConnWindow = 24 << 20;
// A stream's window is judged once per kJudgeWindows windows its reader took: it doubles when
// the reader had to wait for input in that span and has taken kGrowAfterWindows windows in all
// (about what the socket buffers of a slow local client swallow at once; where the consumer's
// room is known, it bounds the credit as well), and halves, down to kStreamWindow, when the
// reader never had to wait.
inline constexpr uint64_t kJudgeWindows = 2;
inline constexpr uint64_t kGrowAfterWindows = 16;
// What a reader that waits for input is granted at least, whatever its consumer's room (see
// StreamConn::LimitInput): it needs bytes to go on (the rest of a frame). The engine tells
// the peer of new credit only once it has grown by more than half the first window, so this is
// more than that, and little more: what the frame did not need stays here while the consumer
// is behind.
inline constexpr uint64_t kWaitGrant = kStreamWindow / 2 + (2 << 10);
// Of the consumer's room, what the reader may hold above the stream without having passed it
// on (a largest frame being read, or the part of one its consumer has not taken): the stream's
// credit follows only the room beyond it.
inline constexpr uint64_t kHeldAboveStream = 64 << 10;
// BBR v2, paced. ngtcp2 0.12's CUBIC and Reno stop growing the window at 2.89 x the best
// delivery rate x the smallest round trip ever seen; where that round trip is tiny next to the
// one under load (a fast, near path: 25 us idle, 200-400 us busy on loopback) a bulk sender
// stays held to whatever window it had when the first rate sample came. BBR v2 sizes the
// window from its own model and answers loss, which v1 ignores.
inline constexpr ngtcp2_cc_algo kCongestionControl = NGTCP2_CC_ALGO_BBR2;
// Bytes read by the application between two wake-ups of the loop for window updates. The peer
// hears of new credit only from the loop; at most half a window (the point where a window
// update is due) may be read without a wake-up, or a sender waiting for credit would stall.
inline constexpr uint64_t kReadWakeBytes = kStreamWindow / 4;
// A client stream whose first bytes get no answer while nothing at all comes from the server
// (no acknowledgement, no packet) for this long, or kNoAnswerPTOs probe timeouts where the path
// is slower, finds its connection dead: the server restarted without a reset reaching us, or
// the path went away. Those streams fail (and are dialled again on a new connection) rather
// than wait for the idle timeout; the connection takes no new streams.
inline constexpr Duration kNoAnswerMin = std::chrono::milliseconds(1500);
inline constexpr uint64_t kNoAnswerPTOs = 4;

ngtcp2_tstamp Now();
// poll() until expiry (steady-clock nanoseconds, UINT64_MAX: no limit) with the timer's own
// precision: pacing and acknowledgement timers are far shorter than a millisecond.
int PollUntil(pollfd* fds, nfds_t nfds, ngtcp2_tstamp expiry);
Error LibError(const char* op, int rv);
// A dial that the server granted no stream within its limit, waited for on a thread or parked.
Error NoStreamCredit();

struct ConnHooks {
  // Wakes the loop so that it flushes (stream data queued, window extended).
  std::function<void()> wake;
  // Server: a new stream from the peer; false when nobody can take it (the stream is then
  // reset). Client: unused (a client refuses the peer's streams).
  std::function<bool(std::shared_ptr<QStream>)> on_stream;
  // Client: a token from NEW_TOKEN.
  std::function<void(std::string)> on_token;
  // Server: received stream data carried in 0-RTT packets.
  std::function<void(size_t)> on_early_data;
  // Server: a new source connection id of this connection (to route packets to it).
  std::function<void(const ngtcp2_cid&)> on_new_cid;
  // The handshake finished (runs inside ngtcp2's callback: may call ngtcp2 on conn directly).
  std::function<void(ngtcp2_conn* conn)> on_handshake;
  // Server: the stateless reset token of one of its connection ids. A server that derives it
  // from a secret it keeps can reset connections it no longer knows (after a restart); without
  // it, tokens are random.
  std::function<void(const ngtcp2_cid&, uint8_t* token)> reset_token;
  // Server: bidirectional streams the peer may have open at once.
  uint64_t max_streams_bidi = 100;
};

class QConn : public std::enable_shared_from_this<QConn> {
 public:
  QConn(bool server, ConnHooks hooks);
  ~QConn();

  // Set-up (before the loop runs). session is taken over.
  Error InitClient(const ngtcp2_path& path, gnutls_session_t session, const std::string& token,
                   const std::string& early_params, Duration handshake_timeout);
  Error InitServer(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd, gnutls_session_t session,
                   bool token_ok);

  // Loop side, any thread holding no QConn lock.
  void OnDatagram(const ngtcp2_path& path, std::span<const uint8_t> pkt);
  // Several datagrams from one path under one lock, waking waiting streams once.
  void OnDatagrams(const ngtcp2_path& path, std::span<const std::span<const uint8_t>> pkts);
  // Writes every packet that can go now, in bursts: send(path, bytes, seg) gets packets of seg
  // bytes each laid end to end, the last one possibly shorter (one UDP_SEGMENT send).
  using SendFn = std::function<void(const ngtcp2_path&, std::span<const uint8_t>, size_t seg)>;
  void Flush(const SendFn& send);
  void HandleExpiry(const SendFn& send);
  // Steady-clock nanoseconds of the next timer; UINT64_MAX when none.
  ngtcp2_tstamp Expiry();
  // Sends CONNECTION_CLOSE with application code 0 and ends the connection.
  void Shutdown(const SendFn& send);

  // Ready for streams: handshake done, or 0-RTT keys in place. Fails when the connection ended.
  Error WaitReady(Time deadline);
  // WaitReady without a thread: ready is called once, on the connection's thread with no lock
  // held, when WaitReady would return; false (and ready never called) when it would now.
  bool NotifyReady(std::function<void()> ready);
  bool Alive();
  // Some stream has bytes (or its end) not yet sent.
  bool HasStreamData();
  Error DeadReason();
  // Waits until the connection has ended; false when the deadline came first.
  bool WaitDead(Time deadline);
  // A new bidirectional stream; waits for stream credit until the deadline (a past deadline:
  // fails at once when there is none).
  Result<std::shared_ptr<QStream>> OpenStream(Time deadline);
  // OpenStream without a thread. got is called once with the stream or why there is none (the
  // connection ended, or the library refused): here, before this returns 0, when that is known
  // now; else, once the server grants credit or the connection ends, on the connection's thread
  // with no lock held, and this returns a ticket for CancelOpen. Waiters get credit in turn.
  using OpenedFn = std::function<void(Result<std::shared_ptr<QStream>>)>;
  uint64_t OpenStreamWhenGranted(OpenedFn got);
  // Takes a waiter off the list: true when got will never be called; false when it has been
  // or is being called.
  bool CancelOpen(uint64_t ticket);
  // Dials waiting for stream credit (tests).
  size_t OpenWaiters();
  // The server stopped answering (see kNoAnswerMin): the connection takes no new streams.
  bool Unresponsive();
  // Streams of this connection not yet ended (opened here or by the peer and accepted).
  size_t StreamCount();
  // Of those, the ones closed here and waiting only for the peer to finish: their credit
  // comes back within about a round trip.
  size_t ClosingStreams();
  // Bidirectional streams the peer opened toward a client, which refuses every one (tests).
  size_t RefusedStreams();
  // Marks the connection ended, fails every stream and wakes waiters.
  void Kill(const Error& why);
  bool EarlyDataAttempted();
  bool EarlyDataAccepted();

  net::Addr local, remote;
  gnutls_session_t tls() { return tls_; }
  // The TLS side's own state (credentials, verification result), kept for the connection's life.
  std::shared_ptr<void> tls_ctx;
  // Connection behind a GnuTLS session set up by InitClient/InitServer.
  static QConn* FromSession(gnutls_session_t s);
  ngtcp2_conn* raw() { return conn_; }

 private:
  friend class QStream;
  static int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t off,
                              const uint8_t* data, size_t len, void* ud, void* sud);
  static int OnAcked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* ud, void* sud);
  static int OnStreamOpen(ngtcp2_conn*, int64_t id, void* ud);
  static int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud,
                           void* sud);
  static int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t fsize, uint64_t code, void* ud,
                           void* sud);
  static int OnExtendStreams(ngtcp2_conn*, uint64_t max, void* ud);
  static int OnExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t max, void* ud, void* sud);
  static int OnHandshakeCompleted(ngtcp2_conn*, void* ud);
  static int OnNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* ud);
  static int OnNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
  static int OnEarlyRejected(ngtcp2_conn*, void* ud);
  static int OnStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud);
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);
  ngtcp2_callbacks Callbacks();
  void FailLocked(const Error& why);  // mu_ held
  // false: ended. ts: when the batch the packet came in was taken off the socket.
  bool ReadLocked(const ngtcp2_path& path, std::span<const uint8_t> pkt, ngtcp2_tstamp ts);
  // The read lock of the stream that the packets of a batch last carried data for stays held
  // from one packet to the next (mu_ held throughout): one lock per batch, not per packet. It
  // is let go before anything else on this thread takes a stream's read lock, and when the
  // batch ends (before readers are woken).
  void HoldReadLocked(QStream* s);
  void LetGoReadLocked();
  QStream* rheld_ = nullptr;
  std::unique_lock<std::mutex> rheld_lock_;
  // Callbacks only mark that waiters should look again; the public entry that called into
  // ngtcp2 wakes them once on its way out.
  void Signal() { notify_ = true; }
  void NotifyAndUnlock(std::unique_lock<std::mutex>& l);
  void ReopenRejectedLocked();        // mu_ held
  // A client takes no stream from the peer: each one the peer opens is reset and stopped once
  // the packet that opened it has been read (ngtcp2 is not re-entered from its callback).
  std::vector<int64_t> refuse_;
  size_t refused_ = 0;
  void RefuseLocked();  // mu_ held
  // Round-robin over streams with something to send: the stream after this one goes first in
  // the next pass, so a bulk sender cannot keep a new stream's first bytes waiting.
  int64_t last_sent_id_ = -1;
  // mu_ held through l; released while each burst is sent. Loop thread only.
  void WriteLocked(std::unique_lock<std::mutex>& l, const SendFn& send);
  QStream* FindLocked(int64_t id);  // valid while mu_ is held and the stream is listed

  const bool server_;
  ConnHooks hooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::map<int64_t, std::shared_ptr<QStream>> streams_;
  bool ready_ = false;
  bool dead_ = false;
  std::vector<std::function<void()>> ready_waiters_;  // NotifyReady's, until ready_ or dead_
  // OpenStreamWhenGranted's, by ticket (first come, first served).
  std::map<uint64_t, OpenedFn> open_waiters_;
  uint64_t next_ticket_ = 1;
  // Opens a stream for each waiter while credit lasts; all fail once the connection ended.
  void ServeOpenWaitersLocked();
  std::shared_ptr<QStream> NewStreamLocked(int64_t id);
  void ReleaseReadyWaitersLocked();
  bool early_attempted_ = false;
  bool early_rejected_ = false;
  bool reopen_pending_ = false;
  bool closed_sent_ = false;
  bool notify_ = false;
  bool reset_by_peer_ = false;  // a stateless reset came: the server no longer knows us
  // When the first bytes of a client stream were queued while nothing had come from the
  // server since (0: none such, or something came since); and whether that went unanswered.
  ngtcp2_tstamp awaiting_since_ = 0;
  bool unresponsive_ = false;
  ngtcp2_tstamp NoAnswerDeadlineLocked();  // UINT64_MAX when nothing awaits an answer
  void NoAnswerLocked();                   // fails the unanswered streams
  std::atomic<uint64_t> read_since_wake_{0};  // bytes handed to readers since their last wake-up
  // Streams whose readers have something new (data, end, error): woken once the call into
  // ngtcp2 that produced it has let go of mu_.
  std::vector<std::shared_ptr<QStream>> rwake_;
  // Readiness waiters (NotifyReadable) woken under mu_: called once it is let go, so that none
  // runs with the connection locked.
  std::vector<std::function<void()>> deferred_;
  void RunDeferred();  // mu_ not held
  // Gives the credit readers took since the last pass back to ngtcp2 (before packets go out).
  void ReturnCreditLocked();  // mu_ held
  Error dead_err_;
  // The CONNECTION_CLOSE that tells the peer which protocol error ended the connection, until
  // the loop's next Flush sends it.
  std::string close_pkt_;
  // One burst of packets. Not zeroed: a connection whose streams send little (acknowledgements
  // for slow readers) touches only the pages its bursts reach, not the whole burst's worth.
  std::unique_ptr<uint8_t[]> pktbuf_;
  // Emptied receive blocks and acknowledged send chunks, shared by the connection's streams
  // and bounded per connection. A block or chunk is allocated on one thread and let go on
  // another (the loop and a stream's reader or writer); given back to malloc each time, a busy
  // stream's buffers made it return pages and fault them in again at every batch. poolmu_ is
  // taken last, after any other lock, and nothing is locked while it is held.
  std::mutex poolmu_;
  std::vector<std::string> rpool_;  // guarded by poolmu_
  std::vector<std::string> wpool_;  // guarded by poolmu_
  std::string TakePooled(std::vector<std::string>& pool);  // rpool_ or wpool_
  std::string TakeReadBlock();
  void GiveBackReadBlocks(std::vector<std::string>& blocks);  // empties blocks
  std::string TakeWriteChunk();
  void GiveBackWriteChunk(std::string&& c);
};

// A QUIC stream as a StreamConn: reads straight from its receive buffer, writes into its send
// chunks (waiting while kStreamSendBuffer bytes are unacknowledged), closes as the transport's
// contract says: stop receiving (code 0), release a blocked writer, then FIN.
class QStream : public net::StreamConn {
 public:
  QStream(std::shared_ptr<QConn> c, int64_t id) : conn_(std::move(c)), id_(id) {}
  net::IoResult Read(std::span<uint8_t> buf) override;
  net::IoResult Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  // Resets the stream both ways (RESET_STREAM and STOP_SENDING): the peer frees the stream,
  // and with it its stream credit, without waiting for bytes that will never come.
  Error Abort() override;
  net::Addr LocalAddr() const override { return conn_->local; }
  net::Addr RemoteAddr() const override { return conn_->remote; }
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  // Readiness: a reader that waits for input, or a writer that waits for room, need hold no
  // thread (the connection's engine thread calls it back).
  bool WaitsForInput() const override { return true; }
  bool ReadPending() override;
  bool ReadableWithin(std::chrono::milliseconds wait) override;
  Error WaitReadable() override;
  bool NotifyReadable(std::function<void()> ready) override;
  void LimitInput(std::function<size_t()> room) override;
  // What the engine thread has received is taken at once: the watch may read the stream.
  net::IoResult TryRead(std::span<uint8_t> buf) override;
  bool ReadsWithoutWaiting() const override { return true; }
  // Close hands the FIN to the engine thread, which sends what is queued before it.
  bool ClosesWithoutWaiting() const override { return true; }
  // Write readiness: room in the send buffer (see SendLimit), as Write waits for it.
  net::IoResult TryWrite(std::span<const uint8_t> buf) override;
  bool WritableWithin(std::chrono::milliseconds wait) override;
  bool NotifyWritable(std::function<void()> ready) override;
  // A byte stream: TryWrite takes what the send buffer has room for and stops at any byte, so a
  // writer that must not wait (the relay's uplink) leaves the rest queued and parks.
  bool WritesWithoutWaiting() const override { return true; }
  int64_t ID() const { return id_; }
  // The stream ended, before anything came on it, because its connection ended or stopped
  // answering: what was written may be sent again on another connection.
  bool LostUnanswered();
  // Bytes of receive buffer this stream holds now (received and not yet read, in blocks), and
  // of those the bytes received.
  size_t HeldBytes();
  size_t BufferedBytes();
  // Waits until everything written (and the FIN, once closed) is acknowledged by the peer, or
  // the stream or its connection ended; false when the deadline came first.
  bool WaitAcked(Time deadline);

 private:
  // Read (wait) or TryRead (n == 0 with no error where Read would wait).
  net::IoResult ReadSome(std::span<uint8_t> buf, bool wait);
  Error closeOnce(bool abandon);  // Close and Abort: one close, ending or abandoning the stream
  friend class QConn;
  // Marks the read side ended (the stream or its connection is gone); why is what Read
  // reports once the buffered bytes are taken. The connection's mutex is held.
  void EndReadLocked(const Error& why);
  // Queues the reader's wake-up for when the connection's mutex is let go.
  void WakeReaderLocked();
  // Wakes a reader waiting now: one blocked in Read or a readiness wait, and NotifyReadable's
  // waiter, which is called here, or once the connection's mutex is let go when conn_locked.
  void WakeReader(bool conn_locked);
  // A Read would not wait (rmu_ held): input, its end, a failure, Close, a passed deadline.
  bool InputReadyLocked() const;
  // Waits for InputReadyLocked until `until` (kNoDeadline: the read deadline only).
  bool AwaitInput(Time until);
  std::function<void()> on_input_;  // guarded by rmu_

  std::shared_ptr<QConn> conn_;
  int64_t id_;
  // The read side has a lock of its own, so that a reader copying bytes out never waits for
  // the loop decrypting the next batch under the connection's mutex. Lock order: the
  // connection's mutex, then rmu_ (the loop); rdmu_, then rmu_ (a reader, which never takes the
  // connection's mutex).
  std::mutex rmu_;
  std::condition_variable rcv_;
  // What the loop received since the reader last took it, in blocks filled in turn: a block
  // is never moved or regrown once written, so each byte is copied in once (one contiguous
  // buffer regrew and copied everything again at each doubling while a reader fell behind).
  std::vector<std::string> rbuf_;
  // Appends received bytes (rmu_ held); open: what the peer may send after them before the
  // reader grants more.
  void AppendLocked(const uint8_t* d, size_t len, uint64_t open);
  // The reader's own batch: taken whole from rbuf_ (a swap) and copied out with no lock the
  // loop needs. rdmu_ only keeps two readers apart.
  std::mutex rdmu_;
  std::vector<std::string> rd_;
  std::vector<std::string> spent_;  // blocks of rd_ read to their end, on their way to the pool
  size_t rdblk_ = 0, rdoff_ = 0;  // next byte: rd_[rdblk_][rdoff_]
  std::atomic<uint64_t> credit_{0};  // bytes read but not yet handed back to the windows
  // The reader found nothing to read and waited (or parked) since the window was last judged.
  std::atomic<bool> starved_{false};
  // The reader waits for input now; and it asked the loop to look at its credit (once per
  // wait).
  std::atomic<bool> waiting_{false};
  std::atomic<bool> want_credit_{false};
  // Marks the reader as waiting; true when the loop must be woken to grant it credit. want:
  // the bytes the waiting Read has room for (0: a readiness wait, which tells none).
  bool StartWaitLocked(size_t want = 0);
  // What the waiting reader has room for: a frame reader held short by its consumer asks for
  // the rest of its frame and no more, and is granted that rather than kWaitGrant, so nothing
  // the frame did not need stays here once its consumer falls behind.
  std::atomic<size_t> wait_want_{0};
  // What the consumer of this stream's input can take (LimitInput), as last seen by the
  // reader; SIZE_MAX without one.
  std::function<size_t()> room_;  // guarded by rdmu_
  std::atomic<size_t> consumer_room_{SIZE_MAX};
  void NoteRoom();  // rdmu_ held
  // The receive window (guarded by the connection's mutex): its size, the stream offset the
  // peer may send up to (the MAX_STREAM_DATA given), what the reader has taken in all, and
  // what it took since the window was last judged.
  uint64_t window_ = kStreamWindow;
  uint64_t granted_ = kStreamWindow;
  uint64_t consumed_ = 0;
  uint64_t judged_ = 0;
  // Takes n more bytes read into the window's account, judges its size, and extends the
  // peer's credit to what the reader took plus the window, or plus what the consumer can take
  // when that is less (kWaitGrant at least while the reader waits).
  void TuneWindowLocked(uint64_t n);
  std::atomic<bool> read_closed_{false};  // written under rmu_
  bool remote_fin_ = false, reset_ = false, read_ended_ = false;
  Error read_err_;
  Time rdl_{};
  bool rwake_queued_ = false;  // guarded by the connection's mutex
  // Moves what writers handed over into chunks_ (the connection's mutex held).
  void TakeStagedLocked();
  // Makes every later Write fail with why, and releases a blocked one (the connection's mutex
  // held). The first reason stays.
  void EndWriteLocked(const Error& why);

  // The write side, like the read side, has a lock of its own: a writer hands its bytes over
  // under wmu_ and never waits for the loop writing a burst of packets under the connection's
  // mutex; the loop takes them into chunks_ before it writes. Lock order: the connection's
  // mutex, then wmu_.
  std::mutex wmu_;
  std::condition_variable wcv_;
  std::vector<std::string> staged_;  // guarded by wmu_
  uint64_t wend_ = 0;                // guarded by wmu_: bytes accepted by Write so far
  bool wclosed_ = false;             // guarded by wmu_
  Error werr_;                       // guarded by wmu_
  Time wdl_{};                       // guarded by wmu_
  std::atomic<bool> has_staged_{false};
  std::function<void()> on_writable_;  // guarded by wmu_: NotifyWritable's, while it waits
  // Bytes a write may hand over now (wmu_ held), and the least a waiting writer waits for.
  size_t RoomLocked() const;
  size_t WantLocked(size_t left) const;
  // NotifyWritable's waiter, taken when the wait is over (room, failure, close, deadline).
  std::function<void()> TakeWritableLocked();  // wmu_ held
  // Hands bytes over to the loop (no lock held); fails once the stream is closed or failed.
  Error Stage(std::span<const uint8_t> bytes);
  // The acknowledged offset as a writer sees it, and whether one waits for room: the loop
  // takes wmu_ to wake it only then.
  std::atomic<uint64_t> acked_seen_{0};
  std::atomic<bool> wwaiting_{false};
  // The stream offset up to which the peer lets us send (its stream credit), as a writer sees
  // it; bounds what Write takes (kSendBeyondCredit past it).
  std::atomic<uint64_t> credit_end_{0};
  // What Write may hold unacknowledged now (wmu_ held or not: atomics only).
  size_t SendLimit() const;
  // Wakes a writer waiting for room (the connection's mutex held).
  void WakeWriterLocked();
  // All fields below are guarded by the connection's mutex.
  std::vector<std::string> taking_;  // staged_'s other half, empty between takes
  std::deque<std::string> chunks_;
  uint64_t chunk_base_ = 0;  // stream offset of chunks_.front()
  uint64_t chunks_dropped_ = 0;  // chunks taken off the front of chunks_ so far
  // Where the last packet write found the first unsent byte: the chunk's number since the
  // stream began and its stream offset. Each packet starts there rather than walking every
  // unacknowledged chunk (a few hundred while a bulk sender's window is full).
  uint64_t send_chunk_ = 0;
  uint64_t send_chunk_base_ = 0;
  uint64_t acked_ = 0;
  uint64_t sent_ = 0;
  uint64_t end_ = 0;
  bool fin_queued_ = false, fin_sent_ = false;
  bool gone_ = false;
  Error err_;
  bool has_data_ = false;  // something was queued to send
  bool answered_ = false;  // something came from the peer on this stream
  bool lost_ = false;      // ended with its connection, or by NoAnswerLocked
  std::once_flag close_once_;
  Error close_err_;
};

}  // namespace nv::transport::quic
