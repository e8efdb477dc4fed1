// One HTTP/2 connection (RFC 9113) on nghttp2 over any StreamConn, for both ends: the client
// opens request streams, the server (test servers) accepts them and answers. Each stream is a
// body in both directions with flow control reaching the application: a writer returns only
// once the session has put all its bytes into DATA frames (so the peer's window holds it back),
// and received bytes are credited back to the stream's window only as the reader takes them.
//
// Threads: none while the connection is quiet. The reader reads the carrier and feeds nghttp2 on
// the watch (a stream moving data: on a worker of the pool), and parks on the carrier's
// readiness when it has nothing. Output (the preface, SETTINGS and their acknowledgements,
// headers, body, window updates) goes onto the carrier from the thread that made it, once it
// has let go of the session's lock, as far as the carrier takes it without waiting; what is left
// waits for the carrier's write readiness, which sends it on, so no thread waits for a carrier
// that is full and a peer that is slow to read can never stop us from reading (no write-write
// deadlock between two peers whose buffers are full). Over a carrier whose writes always wait,
// the sender is a worker, only while there is output. A writer that blocks on the watch's
// thread (a multiplexer writing its frames from a relay the watch resumed) would wait behind
// the parked reader's own wake-up and the carrier's readiness: it reads the carrier and sends
// the output on itself meanwhile. All nghttp2 calls happen under one mutex, never held across
// carrier I/O. Close (from any thread) lets what was handed over go out, ends our direction of
// the carrier and closes it once the peer ends its own (or the linger passes), which ends both.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/net/stream_conn.h"
#include "common/rt/clock.h"

struct nghttp2_session;

namespace nv::transport {

using H2Headers = std::vector<std::pair<std::string, std::string>>;

// A stream's receive window starts at the least and doubles, up to the most, only while its
// reader keeps up (has to wait for body), and only once it has kept up for longer than a local
// client's socket buffers swallow in a burst; a reader that takes less than its window in a
// second while body waits for it has the window halved again. Credit goes back as the reader
// takes the body, so a stream never holds more unread body than its window: a reader that
// stalls holds the least window, and one fast stream still gets a window as large as before.
inline constexpr int32_t kH2StreamWindowMin = 16 << 10;
inline constexpr int32_t kH2StreamWindowMax = 4 << 20;
// The window of a stream whose consumer has no room (LimitInput): it passes the body on to a
// local client that has fallen behind, so what the peer sends meanwhile would only wait here.
// The window it had comes back once the consumer has room for two least windows again.
inline constexpr int32_t kH2StreamWindowBehind = 4 << 10;
// The whole connection's receive window. It is credited as body arrives, not as it is read:
// each stream is bounded by its own window, so streams that stall never hold back the others.
inline constexpr int32_t kH2ConnWindow = 8 << 20;
// The largest header block we take from a peer (SETTINGS_MAX_HEADER_LIST_SIZE, counted as
// RFC 9113 does: name + value + 32 per field) and the most fields in one. HPACK lets a few
// bytes on the wire name a large table entry again and again, so what a block expands to is
// bounded here, not by the frame size; a block past either limit resets its stream.
inline constexpr uint32_t kH2MaxHeaderList = 64 * 1024;
inline constexpr size_t kH2MaxHeaderFields = 256;
// How long Close lets already accepted bytes drain to a peer that has stopped reading.
inline constexpr Duration kH2CloseLinger = std::chrono::seconds(10);

class H2Session;

// Tests: every reader turn that would start on a worker of the shared pool goes to starter
// instead (empty: the pool again). Set it while no session reads.
void SetH2ReaderStarterForTest(std::function<void(std::function<void()>)> starter);

struct H2Options {
  // SETTINGS_MAX_CONCURRENT_STREAMS we advertise (0: nghttp2's default).
  uint32_t max_streams = 0;
};

// One stream. Read and Write may run at the same time (one each).
class H2Stream {
 public:
  // Body bytes from the peer; ErrEOF after the peer ended the stream and all were read.
  net::IoResult Read(std::span<uint8_t> buf);
  // Read without waiting: n == 0 with no error when nothing has come yet.
  net::IoResult TryRead(std::span<uint8_t> buf);
  // Blocks until every byte has gone into DATA frames, or the stream or session failed.
  net::IoResult Write(std::span<const uint8_t> buf);
  int32_t id() const { return id_; }
  // Request pseudo-headers and fields (server side), ":status" among others (client side).
  std::string Header(std::string_view name) const;
  // Readiness of Read, as StreamConn has it: body, the end, a failure or Close.
  bool ReadPending();
  bool ReadableWithin(std::chrono::milliseconds wait);
  Error WaitReadable();
  // Calls ready once, without the session's lock, when a Read would not wait; false when one
  // would not wait now.
  bool NotifyReadable(std::function<void()> ready);
  // Frames what flow control and the session's send queue take now, without waiting: n may
  // fall short of buf.size() (0 included) with no error.
  net::IoResult TryWrite(std::span<const uint8_t> buf);
  // Calls ready once, from another thread, when a TryWrite may take bytes again (the peer
  // opened its window, the send queue drained) or fail (the stream or session ended).
  bool NotifyWritable(std::function<void()> ready);
  // Whether a TryWrite would take bytes or fail now.
  bool WriteReady();
  // Whether it would within `wait`: waits for room as NotifyWritable does (the writer's own
  // wait; no NotifyWritable of its own may be pending).
  bool WritableWithin(std::chrono::milliseconds wait);
  // Calls a NotifyWritable waiter now (a write deadline was set: the caller waits its own way).
  void CancelWritable();
  // Memory held for body not yet read, and the receive window the stream has now (the one its
  // reader earned; kH2StreamWindowBehind applies instead while the consumer has no room).
  size_t HeldBytes();
  int32_t RecvWindow();
  // How many bytes the consumer of the body can take now (StreamConn::LimitInput): asked before
  // each read; while it is less than two least windows the peer is granted no more than
  // kH2StreamWindowBehind. Set by the reader before it reads.
  void LimitInput(std::function<size_t()> room);

 private:
  friend class H2Session;
  explicit H2Stream(std::shared_ptr<H2Session> s) : session_(std::move(s)) {}

  std::shared_ptr<H2Session> session_;
  int32_t id_ = -1;
  // Guarded by the session's mutex.
  H2Headers headers_;
  bool headers_done_ = false;  // final (non-1xx) header block received
  size_t header_size_ = 0;     // of the block being received, as kH2MaxHeaderList counts
  std::vector<uint8_t> rbuf_;  // released once read to the end
  size_t rpos_ = 0;
  int32_t window_ = kH2StreamWindowMin;
  bool behind_ = false;  // the consumer had no room at the last read: kH2StreamWindowBehind
  // Body read but not yet counted to nghttp2 as consumed, and how much of it stays so: nghttp2
  // credits consumed bytes against any later arrival, so what the reader takes of the body
  // that came under the larger window must not count, or the peer keeps that window.
  size_t owed_ = 0;
  size_t withhold_ = 0;
  std::function<size_t()> room_;  // the reader's own (LimitInput), called without the lock
  size_t taken_ = 0;      // body read since the window was last judged
  size_t kept_up_ = 0;    // body read since the reader last fell behind
  bool starved_ = false;  // the reader found nothing to read in that time
  std::chrono::steady_clock::time_point judged_at_ = std::chrono::steady_clock::now();
  bool remote_ended_ = false;
  Error err_;
  const uint8_t* wptr_ = nullptr;
  size_t wleft_ = 0;
  bool local_end_ = false;  // the session is closing: end the body once drained
  // Apart, so that body moving one way wakes no thread waiting on the other: the reader (and
  // AwaitResponse) waits on read_cv_, the writer on write_cv_.
  std::condition_variable read_cv_, write_cv_;
  std::function<void()> on_readable_;  // NotifyReadable's, while it waits
  std::function<void()> on_writable_;  // NotifyWritable's, while it waits
  bool ReadReadyLocked() const;
  // Read's delivery once a read would not wait; room: the consumer's, asked before the lock.
  net::IoResult ReadLocked(std::span<uint8_t> buf, size_t room);
  // Keeps the body in rbuf_ within what the window lets the peer send.
  void BufferLocked(const uint8_t* data, size_t len);
  // Before a wait for body: tells the window the reader starves, and sends the credit that
  // gives out (l is let go meanwhile).
  void StarveBeforeWait(std::unique_lock<std::mutex>& l);
  // After a read of n bytes: grows the window while the reader keeps up, shrinks it while it
  // falls behind.
  void TuneWindowLocked(size_t n);
  void SetWindowLocked(int32_t w);
  // The window the peer is held to now: window_, or kH2StreamWindowBehind while behind_.
  int32_t EffectiveWindowLocked() const { return behind_ ? kH2StreamWindowBehind : window_; }
  // Follows the consumer's room seen before a read: the window shrinks while it has none and
  // the earned one comes back once it has.
  void FollowRoomLocked(size_t room);
  // Counts n more bytes read, as far as nothing is withheld.
  void CreditLocked(size_t n);
  // The reader is about to wait for body: if the peer has no credit left, nothing is withheld
  // any longer, so a frame always completes.
  void StarveLocked();
  // Whether a TryWrite would take bytes or fail now.
  bool WriteReadyLocked() const;
  // Hands a NotifyWritable waiter to the session's calls made once its lock is let go.
  void WakeWriterLocked();
  // Wakes a reader, a waiting one or one parked by NotifyReadable (called once the session's
  // lock is let go).
  void WakeReaderLocked();
  void NotifyBoth() {
    WakeReaderLocked();
    WakeWriterLocked();
    write_cv_.notify_all();
  }
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  enum class Role { kClient, kServer };

  // Sends the preface (client: with the first request) and our SETTINGS, and starts reading and
  // sending.
  static Result<std::shared_ptr<H2Session>> Start(net::StreamConnPtr raw, Role role,
                                                  H2Options opts = {});
  ~H2Session();

  // Client: a request with this header block (pseudo-headers first) and a body that is sent
  // only as the stream is written; the body is never ended by us.
  Result<std::shared_ptr<H2Stream>> Request(const H2Headers& headers);
  // Client: waits for the final response header block; returns ":status".
  Result<int> AwaitResponse(H2Stream& s);
  // AwaitResponse without a thread waiting: done gets what it returns, once, on the thread
  // that learns it (this one, the reader's worker, or a closer's, inside Close); it must not
  // wait. The stream must have no reader of its own meanwhile.
  void AwaitResponseAsync(std::shared_ptr<H2Stream> s, std::function<void(Result<int>)> done);
  // Server: waits for the next request whose header block is complete.
  Result<std::shared_ptr<H2Stream>> Accept();
  // Server: answers with this status and fields; the body follows as the stream is written.
  Error Respond(H2Stream& s, int status, const H2Headers& fields = {});
  // Every pending and later call fails with ErrClosed (or the failure that came first) at once.
  // What writers already handed over still goes out, each body ends (END_STREAM), our
  // direction of the carrier ends (where the carrier can half-close; otherwise it closes here),
  // and the carrier closes when the peer ends its direction; a peer that stops reading or never
  // closes gets kH2CloseLinger before the carrier closes anyway.
  void Close();
  // The failure that ended the session, empty while it runs.
  Error Err();
  net::StreamConn& raw() { return *raw_; }

 private:
  friend class H2Stream;
  struct Callbacks;
  H2Session(net::StreamConnPtr raw, Role role) : raw_(std::move(raw)), role_(role) {}
  // A turn of the reader, on a worker of the pool.
  void ReadTurn();
  // Sends what is due when no one sends yet, on this thread without waiting (see SendOn); to be
  // called once mu_ is let go wherever KickLocked may have run. nested: the calls it makes to
  // woken waiters go to a worker (see ReadCarrier).
  void Flush(bool nested = false);
  // The sender, on the thread that owns sending_: puts nghttp2's output and what the carrier left
  // onto the carrier until nothing is due. wait: the carrier's writes wait for room (a worker's
  // turn); otherwise what a full carrier leaves waits for its readiness, with no thread.
  void SendOn(bool wait, bool nested);
  // Puts what the carrier left last time. False when the sender stops here: the carrier is full
  // again (its readiness, or a worker, goes on) or it failed.
  bool PutUnsent(bool wait, bool nested);
  // The carrier is full: its readiness goes on sending. False when it cannot be watched.
  bool ParkSender();
  void CarrierWritable();
  // Hands the sender to a worker whose writes wait (a carrier that cannot be watched).
  void SendOnWorker();
  // Everything is out and the session closes: our direction of the carrier ends (once the
  // carrier has room where that sends a record of its own and this call must not wait: !wait).
  void EndOutput(bool wait, bool nested);
  void StartReader();
  // The reader's first turn, once the carrier has input.
  void ParkReader();
  enum class Parked { kYes, kWaitHere, kReadHere };
  // The reader, whose carrier has nothing now, lets go of it and waits on the watch (kYes), or
  // keeps its worker for a quiet spell while a writer on the watch's thread waits for it
  // (kWaitHere), or reads on where the carrier cannot be watched (kReadHere).
  Parked Park();
  // The parked reader's call: a turn starts, unless a writer on the watch's thread reads. On the
  // watch's thread, over a carrier that reads without waiting, the turn is the watch's own.
  void CarrierReadable();
  // A reader turn on the watch: what the carrier has now, up to a trickle's worth; then the
  // reader parks again, or a worker takes over from a stream moving data.
  void WatchTurn();
  // Reads what the carrier has (waiting for it in the read), feeds it in and wakes whom it is
  // for; nested: the calls that wakes are made on a worker, not on this thread.
  net::IoResult ReadCarrier(bool nested);
  // Feeds what a read brought (r.n bytes at data) to nghttp2 and wakes the streams it is for;
  // the NotifyReadable calls that leaves wait for RunReadyCalls, or join *calls when given.
  // r's error, or the session's.
  net::IoResult Feed(const uint8_t* data, net::IoResult r,
                     std::vector<std::function<void()>>* calls = nullptr);
  // Write's wait on the watch's thread, which a parked reader's wake-up would wait behind: the
  // writer reads the carrier itself while no turn does.
  void AwaitRoomOnWatchLocked(std::unique_lock<std::mutex>& l, H2Stream& s);
  // nested: the calls it makes to woken waiters go to a worker (see ReadCarrier).
  void Fail(const Error& err, bool nested = false);
  void CloseLocked();
  // Has the sender look at nghttp2's output: the one running does, or the next Flush (over a
  // carrier whose writes wait, a worker's turn starts now).
  void KickLocked();
  // Calls the NotifyReadable callbacks that woken streams left (elsewhere: on a worker);
  // without mu_.
  void RunReadyCalls(bool elsewhere = false);
  void RunCalls(std::vector<std::function<void()>> calls, bool elsewhere);
  // Room for body may be back (window updates, the send queue drained): every NotifyWritable
  // waiter (or those of stream id, when not 0) is woken to try again.
  void WakeWritersLocked(int32_t id = 0);
  // Moves nghttp2's output into out until it has nothing more or out holds `limit` bytes.
  // Negative: nghttp2's error.
  int FillLocked(std::vector<uint8_t>& out, size_t limit);
  bool ResponseReadyLocked(const H2Stream& s) const;
  // The final response's status, or why there is none; ResponseReadyLocked must hold.
  Result<int> ResponseLocked(const H2Stream& s) const;
  Error SubmitWithBody(H2Stream& s, const H2Headers& hdrs, bool response, int status);

  net::StreamConnPtr raw_;
  Role role_;
  std::mutex mu_;
  nghttp2_session* ng_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::deque<std::shared_ptr<H2Stream>> accept_q_;
  std::condition_variable accept_cv_;
  bool kick_ = false;
  // The sender's: a thread sends, or the carrier's readiness (or a worker) will.
  bool sending_ = false;
  bool send_ended_ = false;  // our direction of the carrier has ended: no more turns
  // The carrier's TryWrite never waits: output goes out from the thread that made it.
  bool inline_send_ = false;
  // The carrier's CloseWrite may wait for room (it sends a record of its own): it runs once the
  // carrier has room.
  bool close_write_waits_ = true;
  // KickLocked found no sender: the next Flush starts one.
  std::atomic<bool> flush_due_{false};
  // The sender waits for the carrier's readiness (sending_ stays set), and a report of it is
  // outstanding; a writer on the watch's thread takes the sender over meanwhile.
  bool send_parked_ = false;
  bool room_armed_ = false;
  // Output the carrier has not taken yet: only the thread that owns sending_ touches it.
  std::vector<uint8_t> unsent_;
  size_t unsent_at_ = 0;
  // Frames serialised by writers on their own threads, for the send thread to put out in order
  // before anything it serialises itself.
  std::vector<uint8_t> pending_out_;
  // Streams that received body during the current input chunk; the read loop wakes their
  // readers once it has released mu_.
  std::vector<std::shared_ptr<H2Stream>> to_wake_;
  std::vector<std::function<void()>> ready_calls_;
  // Streams whose writer waits with NotifyWritable.
  std::vector<std::shared_ptr<H2Stream>> write_waiters_;
  std::atomic<bool> has_ready_calls_{false};
  bool closing_ = false;
  // The reader's role: a turn, or a writer on the watch's thread, reads the carrier; read_again_:
  // the carrier's readiness was reported meanwhile, and whoever lets go starts a turn.
  bool reading_ = false;
  bool read_again_ = false;
  // A writer waits on the watch's thread (the one there is): the reader does not park.
  H2Stream* watch_writer_ = nullptr;
  // That writer reads the carrier now, and a failure meanwhile left the carrier's close to it.
  bool watch_reading_ = false;
  bool close_after_read_ = false;
  bool carrier_closed_ = false;  // Fail has closed the carrier (or left it to that writer)
  rt::TimerPtr linger_;
  Error err_;
};

}  // namespace nv::transport
