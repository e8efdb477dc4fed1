// Conn turns a reliable byte stream into a connection of whole, sealed messages (payloads).
//
// Wire frame: 4-byte big-endian length L (never over 65536), then one sealed message of the
// Cipher (nonce | ciphertext | tag). Its plaintext is an optional 8-byte big-endian sequence
// number (when sequencing is on) followed by the obfuscator's wrapping of one payload.
//
// Threading: one reader at a time (ReadFrame holds the read lock for a whole call), any number
// of writers (WriteFrame serialises whole frames, and sends the rest of one that TryWriteFrame
// left queued before its own). The reader may write a pong while it holds
// the read lock, so the lock order is read before write. Close and closeWith may be called from
// any thread at any time; they unblock pending reads and writes. A Conn is always owned through
// a shared_ptr (NewConn): its noise sender and keepalive hold references while they run.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "client/crypto/cipher.h"
#include "client/obfs/obfs.h"
#include "client/tunnel/payload.h"
#include "client/tunnel/readahead.h"
#include "common/error.h"
#include "common/net/stream_conn.h"
#include "common/rt/chan.h"
#include "common/rt/clock.h"
#include "common/rt/sync.h"
#include "common/rt/waitable.h"

namespace nv::tunnel {

inline constexpr size_t kMaxFrame = 65536;  // largest L, and largest payload
inline constexpr size_t kSeqSize = 8;
inline constexpr size_t kHeaderSize = 4;

// "tunnel: frame too large"; every size error of a Conn wraps it.
extern const Error& ErrFrameTooLarge;

// 0xFF "NVPNG" 0xFF and 0xFF "NVPON" 0xFF.
inline constexpr std::array<uint8_t, 7> pingFrame = {0xFF, 'N', 'V', 'P', 'N', 'G', 0xFF};
inline constexpr std::array<uint8_t, 7> pongFrame = {0xFF, 'N', 'V', 'P', 'O', 'N', 0xFF};

// Traffic: not empty, not a control frame (first byte 0x00), not a 7-byte 0xFF frame.
bool IsTraffic(std::span<const uint8_t> p);

class keepaliveTask;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // A new open connection over raw (which it owns and closes). The clock stamps activity times
  // and read-idle deadlines; tests inject a fake one.
  static std::shared_ptr<Conn> NewConn(net::StreamConnPtr raw,
                                       std::shared_ptr<const crypto::Cipher> cipher,
                                       rt::Clock& clock = rt::SystemClock());
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Set once, right after NewConn and before the first frame. Both ends must agree.
  Conn& WithObfs(obfs::ObfuscatorPtr o);
  Conn& WithSequencing();
  // Whether a write may wait before its frame goes out (the obfuscator delays frames).
  bool WritesWait() const;

  // Sends one payload (at most 65536 bytes). Size errors and wrapping errors leave the
  // connection open; a failure to seal or write closes it with cause "write: <err>".
  Error WriteFrame(std::span<const uint8_t> data);

  // WriteFrame for a writer that must not wait for room (the relay's uplink): the frame is
  // sealed and handed to the stream as far as it takes it now, and the rest stays queued here
  // (*queued true). Until the queue is empty the writer sends no other frame: it waits with
  // NotifySendRoom (or SendRoomWithin) and calls TrySendQueued. Every other writer sends the
  // queued rest first, waiting for room as its own write does, so frames stay whole and in
  // order on the wire. Over a stream whose writes always wait (WritesWithoutWaiting false) this
  // is WriteFrame. Errors are WriteFrame's.
  Error TryWriteFrame(std::span<const uint8_t> data, bool* queued);
  // TryWriteFrame for a caller that must not wait at all (the watch's thread): *busy, with
  // nothing sent, where it would wait for something else first: another writer on the write
  // path, a queued rest, a stream whose writes wait, a sender of the connection's own (noise).
  Error TryWriteFrameNow(std::span<const uint8_t> data, bool* queued, bool* busy);
  // Sends on what TryWriteFrame left queued, as far as the stream takes it now; *queued tells
  // whether some is still left. A failure closes the connection as a failed write does.
  Error TrySendQueued(bool* queued);
  // Whether the stream takes more within `wait` (or failed, or closed).
  bool SendRoomWithin(std::chrono::milliseconds wait) { return raw_->WritableWithin(wait); }
  // Calls ready once, from another thread, when the stream has room for the queued rest again
  // (or failed or was closed). False when the stream cannot wait this way: the caller then
  // sends the rest with FlushQueued, which waits.
  bool NotifySendRoom(std::function<void()> ready);
  Error FlushQueued();

  struct FramesResult {
    size_t sent = 0;  // payloads sent, from the first
    Error err;
  };
  // Sends the payloads in order, one frame each, exactly as that many WriteFrame calls would,
  // but sealed together and handed to the stream in one go (one system call on a socket), with
  // no other writer's frame in between. Stops at the first payload that cannot be sent: those
  // before it were sent, it and those after it were not. Errors are WriteFrame's.
  FramesResult WriteFrames(std::span<const std::span<const uint8_t>> payloads);
  // The next payload for the caller: pings are answered, pongs and noise consumed. A timeout
  // before the first header byte leaves the connection open; every other failure closes it with
  // cause "read: <err>" and is returned without that prefix.
  Result<Payload> ReadFrame() { return ReadFrame(nullptr, nullptr); }
  // For a caller that holds work back while frames arrive back to back (packets joined into
  // one device write): whenever *held is true and the reader is about to wait for a frame
  // that has not begun to arrive, flush is called first (it does the work, clears *held).
  // Frames the reader consumes itself (pings, noise) count too.
  Result<Payload> ReadFrame(const bool* held, const std::function<void()>& flush);
  // ReadFrame for a reader that waits without a thread: once it has consumed frames of its own
  // (noise, pings, pongs) and nothing of a next frame is there, it returns an empty payload
  // instead of waiting, so that the caller can wait its own way.
  Result<Payload> ReadFrameUntilQuiet() {
    quietReturn_ = true;
    auto r = ReadFrame(nullptr, nullptr);
    quietReturn_ = false;
    return r;
  }
  // ReadFrame for a reader that never waits (a set-up stepping on an event loop): takes in what
  // the stream has now and returns the next payload once a whole frame is there, nullopt while
  // the rest has not come (the caller then parks with NotifyReadable and calls again; `woke`
  // says it was woken, so a stream that cannot tell in advance whether a read would wait is read
  // once). `asked`: the caller has just sent what the next frame answers, which cannot have come
  // yet, so a socket is not read before a wake either (the park then costs no failing read).
  // Frames are opened, checked and answered exactly as ReadFrame does; errors are its.
  Result<std::optional<Payload>> TryReadFrame(bool woke = false, bool asked = false);
  // For TryReadFrame's caller: calls ready once, from another thread, when the stream has more
  // input (or ended, failed or was closed), whatever part of a frame is buffered already. False
  // when the stream cannot wait this way or the connection is closed.
  bool NotifyReadable(std::function<void()> ready);
  // Whether a read after a wake of NotifyReadable takes only what has come
  // (StreamConn::ReadsWithoutWaiting: a socket, TLS on one). Any other stream may be woken by
  // part of a record and then wait for the rest inside its read, so a loop that serves others
  // must not make that read itself.
  bool ReadsWithoutWaiting() const;
  // Whether Close and Abort return without waiting on anyone: a stream whose close does not
  // wait (StreamConn::ClosesWithoutWaiting: a socket, which a lingering close leaves to the
  // watch; TLS on one), and no obfuscator sender to stop (and join).
  bool ClosesWithoutWaiting() const;
  // For a reader that gives something back while the tunnel is quiet: false when no byte of a
  // next frame is buffered or came within `quiet`; true as soon as one has (or the stream
  // ended, failed or was closed, or cannot wait this way). Then WaitFrame blocks until a
  // ReadFrame would not wait for the first bytes; ReadFrame tells what came. Both count as
  // reads for the one-reader rule.
  bool FrameWithin(std::chrono::milliseconds quiet);
  void WaitFrame();
  // FrameWithin without waiting at all.
  bool FramePending();
  // WaitFrame without a thread: returns at once, and calls ready once, from another thread, when
  // WaitFrame would have returned (a close, and a read deadline set meanwhile, call it too).
  // False when a frame has begun to arrive or the stream cannot wait this way: ready is then
  // never called. Counts as a read until ready has been called.
  bool NotifyFrame(std::function<void()> ready);
  // A consumer of payloads that passes each on without waiting (a local socket written with
  // what it takes now). It owns the payload once called, and returns false when the reader
  // must be woken (ready called) to deal with the rest.
  using FrameSink = std::function<bool(Payload&)>;
  // NotifyFrame, and meanwhile every whole traffic frame that comes goes to sink on the thread
  // that receives it, where the stream can do so (StreamConn::NotifyInput): no wake-up for it.
  // Frames of any other kind, a frame that arrives in parts, and anything that fails are left
  // for the reader, which ready wakes, to read as ever. sink is dropped when ready is called
  // and never runs after it.
  bool NotifyFrame(std::function<void()> ready, FrameSink sink);
  // Whether NotifyFrame's sink is given frames at all.
  bool DeliversFrames() const { return raw_->OffersInput(); }

  // For a reader that hands each payload on to a consumer that may fall behind (a local client
  // that reads slowly): room() tells how many bytes the consumer can take now, and the frame
  // reader reads ahead no further than that, nor, where the stream grants a window of its own,
  // does the peer send much further (StreamConn::LimitInput). Set before the first ReadFrame.
  void SetReadAheadRoom(std::function<size_t()> room);
  // What the peer may send unasked before the stream grants any (StreamConn::FirstWindow).
  size_t FirstWindow() const { return raw_->FirstWindow(); }

  Error Close() { return closeWith(Error()); }
  // Closes as Close does, but abandons the raw stream (StreamConn::Abort) instead of ending it.
  Error Abort();
  // Closes once, recording the first cause; every call returns the first raw close result.
  Error closeWith(const Error& cause);
  const rt::Event& Done() const { return done_; }
  // The cause given to the first close; empty for a plain Close or while open.
  Error CloseCause() const;

  Time LastActivity() const { return Time(Duration(lastActivity_.load())); }
  Time LastData() const { return Time(Duration(lastData_.load())); }

  // d > 0 arms read-idle: raw read deadline now+d, pushed forward by every received frame.
  // d <= 0 disarms it and clears the deadline.
  Error SetReadIdleTimeout(Duration d);
  // Sets the raw read deadline; an armed read-idle replaces it at the next received frame.
  Error SetReadDeadline(Time t);
  // Keepalive only: when read-idle is armed and d differs, re-arm it at now+d.
  void adjustReadIdle(Duration d);

  // State the keepalive owns, readable for status and tests.
  bool KeepaliveStretched() const { return kaIdle_.load(); }
  bool PingOutstanding() const { return pingSentAt_.load() != 0; }
  // For a caller that tests the path now instead of at the keepalive's next tick: marks a ping
  // outstanding as the keepalive does, and false when one already is (its pong answers this
  // test as well). After true the caller writes pingFrame; the pong clears the mark.
  bool MarkPing();
  // For a watcher that looks at LastData only while traffic goes out: asks for one notice on
  // SendNotices at the next send of traffic. Arm first, then read LastData again: a send in
  // between is then either seen or noticed.
  void NotifyNextSend();
  // Takes the request back: the watcher woke for another reason.
  void CancelSendNotice() { sendWatch_.store(false); }
  rt::Chan<bool>& SendNotices();
  // Whether a notice is asked for and not yet sent.
  bool SendWatched() const { return sendWatch_.load(); }
  // The address this end of the underlying stream uses.
  net::Addr LocalAddr() const { return raw_->LocalAddr(); }

  rt::Clock& clock() const { return *clock_; }
  bool SequencingEnabled() const { return seqEnabled_; }

 private:
  friend class keepaliveTask;

  Conn(net::StreamConnPtr raw, std::shared_ptr<const crypto::Cipher> cipher, rt::Clock& clock);

  // One frame on its way out: the obfuscator's head bytes, the caller's payload, pad length.
  struct OutFrame {
    std::span<const uint8_t> head;
    std::span<const uint8_t> body;
    size_t pad = 0;
  };

  static constexpr size_t kMaxGroup = 64;  // frames per hand-over to the stream

  int64_t nowNs() const;
  // Seals and sends up to kMaxGroup frames in order under the write lock; stops before the
  // first that is too large (not fatal). n counts the frames sent.
  // queued: null waits for room as Write does; else the stream takes what it has room for now
  // and the rest stays queued (*queued true).
  // busy (TryWriteFrameNow): set instead of waiting for the write path.
  // cover: the frame is noise, whose failure alone does not fail the connection (failWrite).
  net::IoResult encryptAndSend(std::span<const OutFrame> frames, bool* queued = nullptr,
                               bool* busy = nullptr, bool cover = false);
  Error encryptAndSend(std::span<const uint8_t> head, std::span<const uint8_t> body, size_t pad,
                       bool* queued = nullptr, bool* busy = nullptr) {
    OutFrame f{head, body, pad};
    return encryptAndSend(std::span<const OutFrame>(&f, 1), queued, busy).err;
  }
  // WriteFrame, or TryWriteFrame with queued set (and TryWriteFrameNow with busy).
  Error writeFrame(std::span<const uint8_t> data, bool* queued, bool* busy = nullptr);
  // Under writeMu_: sends the queued rest of wbuf_, waiting for room (wait) or not. A failure
  // marks the connection failed; the caller unlocks and closes it (failWrite).
  Error sendQueuedLocked(bool wait);
  // A fatal write failure, with writeMu_ held (l): closes with cause "write: <err>".
  Error failWrite(std::unique_lock<std::mutex>& l, const Error& err, bool cover = false);
  // After frames went out: the activity time and the obfuscator's noise.
  void afterSend(const obfs::Obfuscator* o, std::span<const std::span<const uint8_t>> sent);
  Error failRead(std::unique_lock<std::mutex>& recv_lock, const Error& err);
  // The frame whose sealed body (len bytes) starts the read-ahead, its header taken: consumed,
  // opened, checked and located; nullopt for one the reader deals with itself (noise, a ping
  // answered, a pong). Failures close as failRead does.
  Result<std::optional<Payload>> takeFrame(std::unique_lock<std::mutex>& recv_lock, uint32_t len);
  // What the stream has now, without waiting (see TryReadFrame).
  net::IoResult tryReadRaw(std::span<uint8_t> buf, bool woke, bool asked);
  // Opens a sealed frame body into a buffer of its own (buf) and checks its sequence counter,
  // which the caller advances once it takes the frame; pt: the plaintext past the counter.
  Error openBody(std::span<const uint8_t> sealed, std::unique_ptr<uint8_t[]>& buf,
                 std::span<const uint8_t>& pt) const;
  // NotifyFrame's sink on the raw stream: opens the whole frames at the start of in and hands
  // their payloads to sink, stopping at the first it must leave to ReadFrame.
  net::StreamConn::SinkResult deliverFrames(std::span<const uint8_t> in, const FrameSink& sink);
  Error refreshReadIdleTimeout(int64_t now);
  void startNoise(const obfs::ActiveObfuscator* ao);
  void expireDeadline();
  bool isClosedOrFailed() const { return failed_.load() || done_.Fired(); }
  void markData();

  const net::StreamConnPtr raw_;
  const std::shared_ptr<const crypto::Cipher> cipher_;
  rt::Clock* const clock_;

  // The obfuscator is read on every frame by the reader and the writer: an atomic pointer
  // costs them a plain load. Replaced obfuscators stay owned here until the Conn goes, so a
  // frame in flight never loses the one it loaded.
  std::atomic<const obfs::Obfuscator*> obfs_{nullptr};
  std::mutex obfsMu_;  // guards obfsKeep_
  std::vector<obfs::ObfuscatorPtr> obfsKeep_;

  std::mutex noiseMu_;  // guards closed_ and stopNoise_
  obfs::StopFunc stopNoise_;
  std::atomic<bool> noiseStarted_{false};
  bool closed_ = false;

  rt::Once closeOnce_;
  std::atomic<bool> abort_{false};  // set by Abort before the one close
  Error closeErr_;
  mutable std::mutex causeMu_;
  Error closeCause_;
  rt::Event done_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> kaIdle_{false};
  // Made by the keepalive when it starts (kaWake()): most connections never run one, and an
  // empty channel already holds a few hundred bytes.
  std::once_flag kaWakeOnce_;
  std::unique_ptr<rt::Chan<bool>> kaWake_;
  rt::Chan<bool>& kaWake();
  std::atomic<bool> sendWatch_{false};
  std::once_flag sendNoticesOnce_;
  std::unique_ptr<rt::Chan<bool>> sendNotices_;
  std::atomic<int64_t> pingSentAt_{0};
  bool seqEnabled_ = false;

  // The write side and the read side each get cache lines of their own: a writer thread and a
  // reader thread at full rate would otherwise invalidate each other's lines on every frame.
  // Write path state, all under writeMu_: one frame buffer reused for every frame, grown to the
  // largest frame sent so far.
  alignas(64) std::mutex writeMu_;
  std::unique_ptr<uint8_t[]> wbuf_;
  size_t wcap_ = 0;
  // wbuf_[queuedAt_, queuedEnd_): sealed bytes a TryWriteFrame left for the stream to take.
  size_t queuedAt_ = 0;
  size_t queuedEnd_ = 0;
  // What a cover frame's write failed with: every later write fails with it (failWrite).
  Error coverErr_;
  std::atomic<uint64_t> sendSeq_{0};

  alignas(64) std::mutex recvMu_;
  uint64_t recvSeq_ = 0;   // under recvMu_
  ReadAhead readAhead_;    // under recvMu_
  bool readable_ = false;  // under recvMu_: the last wait for a frame saw input come
  bool quietReturn_ = false;  // reader only: ReadFrameUntilQuiet runs
  std::mutex readIdleMu_;
  Duration readIdle_{0};
  // When the reader last refreshed the read deadline (nowNs); 0 has the next frame do it.
  std::atomic<int64_t> readIdleAt_{0};

  // Written by both sides, but only when they move by a millisecond or more (touch), so at
  // full rate they are mostly read.
  alignas(64) std::atomic<int64_t> lastActivity_;
  std::atomic<int64_t> lastData_;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace nv::tunnel
