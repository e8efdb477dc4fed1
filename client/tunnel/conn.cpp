// The frame path, stage by stage, and who owns each buffer.
//
// Write (WriteFrame / WriteFrames -> encryptAndSend), for payloads owned by the caller:
//   1. size check (n <= 65536); the caller's bytes are only read, never copied.
//   2. layout: the obfuscator decides head bytes (length prefix or tag) and pad length; a
//      jitter wait happens here, before the write lock, so it delays only this writer.
//   3. under writeMu: the Conn's frame buffer wbuf_ (owned by the Conn, reused for every call,
//      grown to the largest group of frames so far) receives, frame after frame,
//        [0..4) length | [4..16) nonce | ciphertext of (seq | head | payload | pad) | tag.
//      The pad's random bytes are drawn straight into wbuf_, then the cipher reads seq and head
//      from the stack, the payload from the caller's buffer and the pad in place, and writes the
//      ciphertext into wbuf_: the payload crosses memory once, inside the cipher.
//   4. each frame is two writes to the raw stream, the 4 header bytes then the sealed bytes,
//      handed over together (WriteParts, or WriteGather for several frames): a socket sends all
//      of them with one system call, a message-oriented transport keeps one message per part.
//   No allocation per frame once wbuf_ has grown.
//   A writer that must not wait (TryWriteFrame) hands the frame to the stream in one go instead;
//   what the stream does not take stays in wbuf_ as the queued rest, which the next writer,
//   whoever it is, sends first (the frame stays whole and in order) before wbuf_ is reused.
//
// Read (ReadFrame), one frame at a time under recvMu:
//   1. the 4 header bytes: from the read-ahead when it holds any, else from a read of up to
//      2 KiB into a stack array (copied into the read-ahead), so a reader waiting for the next
//      frame holds no read-ahead buffer, and a packet-sized frame still takes one read.
//   2. the body (L <= 65536 bytes) into the read-ahead, together with whatever else the stream
//      has ready (one read often brings several frames; the read-ahead is at most 1 MiB and
//      goes back to a shared pool whenever it runs empty).
//   3. one allocation of the plaintext's size; the cipher authenticates the sealed bytes where
//      they lie in the read-ahead and decrypts them into it. The sequence number is checked and
//      skipped, the obfuscator locates the payload inside the same buffer (no copy).
//   4. the buffer moves into the returned Payload, which views the payload inside it; the
//      caller owns it from then on. Pings, pongs and noise drop their buffer here.
//   Frames already in the read-ahead are delivered without touching the stream, so a read
//   deadline only ends waits for bytes that have not arrived yet.
#include "client/tunnel/conn.h"

#include <algorithm>
#include <utility>

namespace nv::tunnel {

const Error& ErrFrameTooLarge = Error::Sentinel("tunnel: frame too large");

namespace {

// The first read of a frame when nothing is buffered: enough for a packet of a 1500-byte MTU
// with every wrapping, small enough for any thread's stack.
constexpr size_t kFirstRead = 2048;

// How long a closed connection waits for the peer to end its side once the peer has taken all
// that was sent: long enough for a peer's client to read a few megabytes that were still
// buffered, short enough that a peer that never ends holds little for long.
constexpr std::chrono::seconds kLingerQuiet{10};

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t GetBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Error TooLarge(std::string detail) {
  return Error::WithCause(ErrFrameTooLarge.Message() + ": " + detail, ErrFrameTooLarge);
}

}  // namespace

bool IsTraffic(std::span<const uint8_t> p) {
  if (p.empty() || p[0] == 0x00) return false;
  return !(p.size() == 7 && p[0] == 0xFF);
}

Conn::Conn(net::StreamConnPtr raw, std::shared_ptr<const crypto::Cipher> cipher, rt::Clock& clock)
    : raw_(std::move(raw)), cipher_(std::move(cipher)), clock_(&clock) {
  int64_t now = nowNs();
  lastActivity_.store(now);
  lastData_.store(now);
}

std::shared_ptr<Conn> Conn::NewConn(net::StreamConnPtr raw,
                                    std::shared_ptr<const crypto::Cipher> cipher,
                                    rt::Clock& clock) {
  return std::shared_ptr<Conn>(new Conn(std::move(raw), std::move(cipher), clock));
}

Conn::~Conn() { Close(); }

int64_t Conn::nowNs() const {
  return std::chrono::duration_cast<Duration>(clock_->Now().time_since_epoch()).count();
}

Conn& Conn::WithObfs(obfs::ObfuscatorPtr o) {
  std::lock_guard<std::mutex> l(obfsMu_);
  obfs_.store(o.get(), std::memory_order_release);
  if (o) obfsKeep_.push_back(std::move(o));
  return *this;
}

Conn& Conn::WithSequencing() {
  seqEnabled_ = true;
  return *this;
}

Error Conn::CloseCause() const {
  std::lock_guard<std::mutex> l(causeMu_);
  return closeCause_;
}

namespace {

// Activity times feed keepalive decisions made in seconds; a millisecond grain lets a busy
// connection skip almost every store.
void Touch(std::atomic<int64_t>& at, int64_t now) {
  constexpr int64_t kGrainNs = 1'000'000;
  const int64_t moved = now - at.load(std::memory_order_relaxed);
  if (moved >= kGrainNs || moved < 0) at.store(now, std::memory_order_relaxed);
}

}  // namespace

bool Conn::MarkPing() {
  int64_t none = 0;
  return pingSentAt_.compare_exchange_strong(none, nowNs());
}

void Conn::markData() {
  Touch(lastData_, nowNs());
  // The stamp before the flags: a watcher that arms its flag and then reads the stamp sees
  // this send one way or the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  bool idle = true;
  if (kaIdle_.load() && kaIdle_.compare_exchange_strong(idle, false)) kaWake().TrySend(true);
  if (sendWatch_.load() && sendWatch_.exchange(false)) SendNotices().TrySend(true);
}

void Conn::NotifyNextSend() {
  (void)SendNotices();  // made before the flag can be seen
  sendWatch_.store(true);
}

rt::Chan<bool>& Conn::SendNotices() {
  std::call_once(sendNoticesOnce_,
                 [this] { sendNotices_ = std::make_unique<rt::Chan<bool>>(1); });
  return *sendNotices_;
}

rt::Chan<bool>& Conn::kaWake() {
  std::call_once(kaWakeOnce_, [this] { kaWake_ = std::make_unique<rt::Chan<bool>>(1); });
  return *kaWake_;
}

Error Conn::WriteFrame(std::span<const uint8_t> data) { return writeFrame(data, nullptr); }

Error Conn::TryWriteFrame(std::span<const uint8_t> data, bool* queued) {
  *queued = false;
  const bool tries = raw_->WritesWithoutWaiting() || raw_->WritesMessagesWithoutWaiting();
  return writeFrame(data, tries ? queued : nullptr);
}

Error Conn::TryWriteFrameNow(std::span<const uint8_t> data, bool* queued, bool* busy) {
  *queued = false;
  *busy = false;
  const obfs::Obfuscator* o = obfs_.load(std::memory_order_acquire);
  if (!(raw_->WritesWithoutWaiting() || raw_->WritesMessagesWithoutWaiting()) ||
      (o && o->AsActive())) {
    *busy = true;
    return {};
  }
  return writeFrame(data, queued, busy);
}

Error Conn::writeFrame(std::span<const uint8_t> data, bool* queued, bool* busy) {
  if (data.size() > kMaxFrame) return TooLarge(fmt::format("payload {}", data.size()));
  if (isClosedOrFailed()) return ErrClosed;
  const obfs::Obfuscator* o = obfs_.load(std::memory_order_acquire);
  obfs::WrapLayout layout;
  if (o) {
    auto lr = o->Layout(data.size());
    if (!lr.ok()) return lr.error();
    layout = *lr;
  }
  if (Error e = encryptAndSend(layout.Head(), data, layout.pad, queued, busy)) return e;
  if (busy && *busy) return {};
  afterSend(o, {&data, 1});
  return {};
}

void Conn::afterSend(const obfs::Obfuscator* o,
                     std::span<const std::span<const uint8_t>> sent) {
  if (sent.empty()) return;
  // One clock read for a group: the activity time has a millisecond grain anyway.
  if (std::any_of(sent.begin(), sent.end(), [](auto p) { return IsTraffic(p); })) markData();
  if (o) {
    if (const auto* ao = o->AsActive()) startNoise(ao);
  }
}

Conn::FramesResult Conn::WriteFrames(std::span<const std::span<const uint8_t>> payloads) {
  // Frames go out in groups of about 96 KiB: the layouts live on the stack, the frame buffer
  // stays bounded however many payloads a caller hands over, and the far end can open one group
  // while this end seals the next (one large hand-over would leave it waiting). A 64 KiB
  // segment cut into packets, with the frames' own bytes, is a little over 64 KiB: one group.
  constexpr size_t kGroupBytes = 96 * 1024;
  FramesResult res;
  const obfs::Obfuscator* o = obfs_.load(std::memory_order_acquire);
  while (res.sent < payloads.size()) {
    std::array<obfs::WrapLayout, kMaxGroup> layouts;
    std::array<OutFrame, kMaxGroup> frames;
    size_t n = 0, bytes = 0;
    for (size_t i = res.sent; i < payloads.size() && n < kMaxGroup; ++i, ++n) {
      const auto data = payloads[i];
      if (n > 0 && bytes + data.size() > kGroupBytes) break;
      if (data.size() > kMaxFrame) {
        res.err = TooLarge(fmt::format("payload {}", data.size()));
        break;
      }
      if (o) {
        auto lr = o->Layout(data.size());
        if (!lr.ok()) {
          res.err = lr.error();
          break;
        }
        layouts[n] = *lr;
      }
      frames[n] = {layouts[n].Head(), data, layouts[n].pad};
      bytes += layouts[n].Size(data.size());
    }
    if (n == 0) break;
    if (isClosedOrFailed()) {
      res.err = ErrClosed;
      break;
    }
    net::IoResult r = encryptAndSend(std::span<const OutFrame>(frames.data(), n));
    afterSend(o, payloads.subspan(res.sent, r.n));
    res.sent += r.n;
    if (r.err) {
      res.err = r.err;
      break;
    }
    if (res.err) break;
  }
  return res;
}

Error Conn::TrySendQueued(bool* queued) {
  std::unique_lock<std::mutex> l(writeMu_);
  *queued = false;
  // A cover frame that failed may have taken the queued rest down with it.
  if (coverErr_ && !isClosedOrFailed()) return failWrite(l, coverErr_);
  if (queuedEnd_ == queuedAt_) return {};
  if (isClosedOrFailed()) return ErrClosed;
  if (Error e = sendQueuedLocked(false)) return failWrite(l, e);
  *queued = queuedEnd_ > queuedAt_;
  return {};
}

bool Conn::NotifySendRoom(std::function<void()> ready) {
  std::lock_guard<std::mutex> l(writeMu_);
  if (queuedEnd_ == queuedAt_ || isClosedOrFailed()) return false;
  return raw_->NotifyWritable(std::move(ready));
}

Error Conn::FlushQueued() {
  std::unique_lock<std::mutex> l(writeMu_);
  if (coverErr_ && !isClosedOrFailed()) return failWrite(l, coverErr_);
  if (queuedEnd_ == queuedAt_) return {};
  if (isClosedOrFailed()) return ErrClosed;
  if (Error e = sendQueuedLocked(true)) return failWrite(l, e);
  return {};
}

Error Conn::sendQueuedLocked(bool wait) {
  net::IoResult r;
  if (raw_->WritesMessagesWithoutWaiting()) {
    // The queued frame's header and body stay a message each, as WriteParts sends them: the
    // queue starts at one of them (a message is taken whole or not at all).
    while (!r.err && queuedAt_ < queuedEnd_) {
      const size_t end = queuedAt_ < kHeaderSize ? kHeaderSize : queuedEnd_;
      const std::span<const uint8_t> part(wbuf_.get() + queuedAt_, end - queuedAt_);
      r = wait ? raw_->Write(part) : raw_->TryWrite(part);
      if (r.n < part.size()) {
        if (!r.err && wait) r.err = ErrShortWrite;
        break;
      }
      queuedAt_ = end;
    }
  } else {
    const std::span<const uint8_t> rest(wbuf_.get() + queuedAt_, queuedEnd_ - queuedAt_);
    r = wait ? net::WriteAll(*raw_, rest) : raw_->TryWrite(rest);
    queuedAt_ += r.n;
    if (!r.err && wait && queuedAt_ < queuedEnd_) r.err = ErrShortWrite;
  }
  if (r.err || queuedAt_ >= queuedEnd_) queuedAt_ = queuedEnd_ = 0;
  return r.err;
}

Error Conn::failWrite(std::unique_lock<std::mutex>& l, const Error& err, bool cover) {
  // A carrier that refuses a cover frame, when this side never closed it, has ended or lost
  // its far end: a WebSocket ends itself when its read side reaches the far end's close, and a
  // socket whose far end gave up a lingering close is reset by the noise that reaches it. What
  // the far end sent before it went (the end of a download) is still there to read: the reader
  // tells the end, after those frames. Failing the connection for the noise would throw them
  // away, and a relay would reset its client for a whole transfer. The noise ends here; the
  // next frame of data fails with the same error (a cover frame may have gone out in part, so
  // nothing may follow it) and closes the connection as any failed write does.
  if (cover && !done_.Fired()) {
    coverErr_ = err;
    return err;
  }
  failed_.store(true);
  l.unlock();
  if (done_.Fired()) return ErrClosed;  // the write failed because someone closed us
  closeWith(Error::Wrap("write", err));
  return err;
}

net::IoResult Conn::encryptAndSend(std::span<const OutFrame> frames, bool* queued, bool* busy,
                                   bool cover) {
  if (frames.size() > kMaxGroup) frames = frames.first(kMaxGroup);
  std::unique_lock<std::mutex> l(writeMu_, std::defer_lock);
  if (!busy) {
    l.lock();
  } else if (!l.try_lock()) {
    *busy = true;
    return {};
  }
  if (isClosedOrFailed()) return {0, ErrClosed};
  if (coverErr_) return {0, failWrite(l, coverErr_, cover)};
  // A frame that a writer which must not wait left part-sent goes out whole before this one.
  if (queuedEnd_ > queuedAt_) {
    if (busy) {
      *busy = true;
      return {};
    }
    if (Error e = sendQueuedLocked(true)) return {0, failWrite(l, e, cover)};
  }
  const size_t seq_len = seqEnabled_ ? kSeqSize : 0;
  const size_t overhead = crypto::kOverhead + seq_len;
  // Frames that fit are sent; the first that does not ends the group with its size error.
  size_t count = 0, total = 0;
  Error too_large;
  for (const OutFrame& f : frames) {
    const size_t wrapped = f.head.size() + f.body.size() + f.pad;
    if (wrapped > kMaxFrame - overhead) {
      too_large = TooLarge(fmt::format("wrapped payload {}, overhead {}", wrapped, overhead));
      break;
    }
    total += kHeaderSize + wrapped + overhead;
    ++count;
  }
  if (count == 0) return {0, too_large};
  if (wcap_ < total) {
    wcap_ = total;
    wbuf_ = std::make_unique_for_overwrite<uint8_t[]>(wcap_);
  }
  // Still before the fatal part: a random-source failure while padding fails only this call.
  for (size_t i = 0, off = 0; i < count; ++i) {
    const OutFrame& f = frames[i];
    const size_t at =
        off + kHeaderSize + crypto::kNonceSize + seq_len + f.head.size() + f.body.size();
    if (Error e = crypto::RandRead({wbuf_.get() + at, f.pad})) return {0, e};
    off += kHeaderSize + overhead + f.head.size() + f.body.size() + f.pad;
  }

  // From here every failure is fatal. Each frame is its header and its sealed bytes, two parts
  // next to each other in wbuf_, and all frames follow one another there.
  std::array<std::span<const uint8_t>, 2 * kMaxGroup> parts;
  Error err;
  for (size_t i = 0, off = 0; i < count && !err; ++i) {
    const OutFrame& f = frames[i];
    const size_t sealed = f.head.size() + f.body.size() + f.pad + overhead;
    uint8_t* frame = wbuf_.get() + off;
    uint8_t seq[kSeqSize];
    if (seqEnabled_) {
      uint64_t n = sendSeq_.fetch_add(1);
      for (int b = 7; b >= 0; --b, n >>= 8) seq[b] = uint8_t(n);
    }
    std::span<const uint8_t> pad_bytes(frame + kHeaderSize + sealed - crypto::kTagSize - f.pad,
                                       f.pad);
    err = cipher_->SealTo(std::span<uint8_t>(frame + kHeaderSize, sealed),
                          {std::span<const uint8_t>(seq, seq_len), f.head, f.body, pad_bytes});
    PutBE32(frame, uint32_t(sealed));
    parts[2 * i] = {frame, kHeaderSize};
    parts[2 * i + 1] = {frame + kHeaderSize, sealed};
    off += kHeaderSize + sealed;
  }
  if (!err && queued) {
    // The frames lie one after another from the start of wbuf_: what the stream does not take
    // now stays there, and every writer sends it on before a frame of its own.
    queuedEnd_ = total;
    if (raw_->WritesMessagesWithoutWaiting()) {  // one frame: TryWriteFrame's
      err = sendQueuedLocked(false);
    } else {
      net::IoResult r = raw_->TryWrite({wbuf_.get(), total});
      err = r.err;
      queuedAt_ = r.n;
    }
    if (err || queuedAt_ >= queuedEnd_) {
      queuedAt_ = queuedEnd_ = 0;
    } else {
      *queued = true;
    }
  } else if (!err) {
    // One frame keeps WriteParts: a message-oriented stream sends header and body as two
    // messages either way, and a socket sends both with one call.
    net::IoResult r = count == 1 ? raw_->WriteParts({parts[0], parts[1]})
                                 : raw_->WriteGather(std::span(parts.data(), 2 * count));
    err = r.err;
  }
  if (!err) return {count, too_large};
  return {0, failWrite(l, err, cover)};
}

Error Conn::failRead(std::unique_lock<std::mutex>& recv_lock, const Error& err) {
  failed_.store(true);
  recv_lock.unlock();
  closeWith(Error::Wrap("read", err));
  return err;
}

void Conn::SetReadAheadRoom(std::function<size_t()> room) {
  // A carrier with a window of its own (a multiplexed or QUIC stream) grants its peer credit by
  // the same room as the read-ahead.
  raw_->LimitInput(room);
  std::lock_guard<std::mutex> l(recvMu_);
  readAhead_.SetRoom(std::move(room));
}

bool Conn::FrameWithin(std::chrono::milliseconds quiet) {
  std::lock_guard<std::mutex> l(recvMu_);
  if (readAhead_.Buffered() > 0 || !raw_->WaitsForInput()) return true;
  readable_ = raw_->ReadableWithin(quiet);
  return readable_;
}

bool Conn::FramePending() {
  std::lock_guard<std::mutex> l(recvMu_);
  if (readAhead_.Buffered() > 0 || !raw_->WaitsForInput()) return true;
  readable_ = raw_->ReadPending();
  return readable_;
}

void Conn::WaitFrame() {
  std::lock_guard<std::mutex> l(recvMu_);
  // A failure comes again from the read; the read that follows a wait does not wait itself.
  if (readAhead_.Buffered() == 0) readable_ = !raw_->WaitReadable();
}

bool Conn::NotifyFrame(std::function<void()> ready) {
  std::lock_guard<std::mutex> l(recvMu_);
  if (readAhead_.Buffered() > 0 || isClosedOrFailed()) return false;
  return raw_->NotifyReadable(std::move(ready));
}

bool Conn::NotifyFrame(std::function<void()> ready, FrameSink sink) {
  std::lock_guard<std::mutex> l(recvMu_);
  if (readAhead_.Buffered() > 0 || isClosedOrFailed()) return false;
  return raw_->NotifyInput(std::move(ready), [this, sink = std::move(sink)](
                                                 std::span<const uint8_t> in) {
    return deliverFrames(in, sink);
  });
}

Error Conn::openBody(std::span<const uint8_t> sealed, std::unique_ptr<uint8_t[]>& buf,
                     std::span<const uint8_t>& pt) const {
  const size_t pt_len = sealed.size() >= crypto::kOverhead ? sealed.size() - crypto::kOverhead : 0;
  buf = std::make_unique_for_overwrite<uint8_t[]>(pt_len);
  std::span<uint8_t> opened(buf.get(), pt_len);
  if (Error e = cipher_->OpenTo(sealed, opened)) return e;
  pt = opened;
  if (!seqEnabled_) return Error();
  if (pt.size() < kSeqSize) return Error::New("frame too short for sequence counter");
  const uint64_t got = GetBE64(pt.data());
  if (got != recvSeq_) {
    return Errorf("sequence mismatch: got {} expected {} (replay?)", got, recvSeq_);
  }
  pt = pt.subspan(kSeqSize);
  return Error();
}

// Runs while the wait that NotifyFrame began counts as this connection's one read (the stream
// calls it only until it calls ready), so the reader's state is this function's without
// recvMu_, which the stream's own lock, held around the call, must not wait for. Whatever it
// does not take is read by ReadFrame exactly as it would have been: a frame is taken only once
// it opened, checked and located cleanly, so every failure and every frame of another kind
// (noise, pings, pongs, empty payloads) meets the reader's own handling. The start of a frame
// that comes in parts (a sender's window ends inside it) waits in the read-ahead, where
// ReadFrame, too, would look for it first.
net::StreamConn::SinkResult Conn::deliverFrames(std::span<const uint8_t> in,
                                                const FrameSink& sink) {
  size_t off = 0;
  while (!isClosedOrFailed()) {
    const bool held = readAhead_.Buffered() > 0;
    std::span<const uint8_t> frame;
    uint32_t len;
    if (held) {
      if (readAhead_.Buffered() < kHeaderSize) {
        const size_t k = std::min(kHeaderSize - readAhead_.Buffered(), in.size() - off);
        readAhead_.Append(in.subspan(off, k));
        off += k;
        if (readAhead_.Buffered() < kHeaderSize) return {off, false};
      }
      len = GetBE32(readAhead_.Data().data());
      if (len > kMaxFrame || len < crypto::kOverhead) return {off, true};
      const size_t need = kHeaderSize + len - readAhead_.Buffered();
      const size_t k = std::min(need, in.size() - off);
      readAhead_.Append(in.subspan(off, k));
      off += k;
      if (k < need) return {off, false};
      frame = readAhead_.Data().first(kHeaderSize + len);
    } else {
      const size_t left = in.size() - off;
      if (left == 0) return {off, false};
      if (left >= kHeaderSize) {
        len = GetBE32(in.data() + off);
        if (len > kMaxFrame || len < crypto::kOverhead) return {off, true};
      }
      if (left < kHeaderSize || left - kHeaderSize < len) {
        readAhead_.Append(in.subspan(off));
        return {in.size(), false};
      }
      frame = in.subspan(off, kHeaderSize + len);
    }
    std::unique_ptr<uint8_t[]> buf;
    std::span<const uint8_t> pt;
    if (openBody(frame.subspan(kHeaderSize), buf, pt)) return {off, true};
    const obfs::Obfuscator* o = obfs_.load(std::memory_order_acquire);
    obfs::Located payload(pt);
    if (o) {
      // The noise sender starts on the reader's first frame: left to the reader.
      if (o->AsActive() && !noiseStarted_.load()) return {off, true};
      auto loc = o->Locate(pt);
      if (!loc.ok()) return {off, true};
      payload = *loc;
    }
    if (!payload || payload->empty() || Equal(*payload, pingFrame) ||
        Equal(*payload, pongFrame)) {
      return {off, true};
    }
    if (seqEnabled_) ++recvSeq_;
    const int64_t now = nowNs();
    Touch(lastActivity_, now);
    if (IsTraffic(*payload)) Touch(lastData_, now);
    if (held) {
      readAhead_.Consume(kHeaderSize + len);
    } else {
      off += kHeaderSize + len;
    }
    const size_t at = size_t(payload->data() - buf.get());
    Payload p(std::move(buf), at, payload->size());
    if (!sink(p)) return {off, true};
  }
  return {off, off < in.size()};
}

Result<Payload> Conn::ReadFrame(const bool* held, const std::function<void()>& flush) {
  std::unique_lock<std::mutex> l(recvMu_);
  bool readable = std::exchange(readable_, false);
  bool consumed = false;  // a frame of the reader's own (noise, ping, pong) was taken
  for (;;) {
    if (isClosedOrFailed()) return ErrClosed;
    if (consumed && quietReturn_ && readAhead_.Buffered() == 0 && !raw_->ReadPending()) {
      return Payload();
    }
    // Work the caller held back for the next frame is done before a wait that nothing
    // received so far will end.
    // The stream had nothing a moment ago: the read below waits first instead of finding
    // nothing with one more call.
    bool quiet = false;
    if (held && *held && readAhead_.Buffered() == 0) {
      if (raw_->ReadPending()) {
        readable = true;  // input is there: one read into the read-ahead takes all of it
      } else {
        flush();
        quiet = true;
      }
    }
    // With nothing buffered, the wait for the next frame reads into a small stack buffer, so a
    // waiting reader holds no read-ahead buffer; a typical packet-sized frame still arrives
    // whole with that one read. Right after a wait that saw input (FrameWithin, WaitFrame) the
    // read goes straight into the read-ahead instead: it will not wait there, and on a busy
    // stream it brings the whole frame and more, where the small read would need a second one.
    // Only a read that got none of the header may time out.
    if (readAhead_.Buffered() == 0) {
      net::IoResult r;
      if (std::exchange(readable, false)) {
        r = readAhead_.Fill(*raw_, kHeaderSize);
      } else {
        uint8_t first[kFirstRead];
        // A failed wait is left for the read to report as it would without it.
        if (quiet) (void)raw_->WaitReadable();
        do {
          r = raw_->Read(first);
        } while (r.n == 0 && !r.err);
        readAhead_.Append({first, r.n});
      }
      if (r.err && r.n < kHeaderSize) {
        // A close from another thread expires the deadlines first: report it as what it is.
        if (done_.Fired()) return ErrClosed;
        if (r.n == 0 && r.err.IsKind(ErrKind::kTimeout)) return r.err;
        if (r.err.IsKind(ErrKind::kEof)) r.err = r.n == 0 ? ErrEOF : ErrUnexpectedEOF;
        return failRead(l, r.err);
      }
    }
    if (readAhead_.Buffered() < kHeaderSize) {
      net::IoResult r = readAhead_.Fill(*raw_, kHeaderSize);
      if (r.err) {
        if (done_.Fired()) return ErrClosed;
        return failRead(l, r.err.IsKind(ErrKind::kEof) ? ErrUnexpectedEOF : r.err);
      }
    }
    uint8_t hdr[kHeaderSize];
    readAhead_.Take(hdr);
    const uint32_t len = GetBE32(hdr);
    if (len > kMaxFrame) return failRead(l, TooLarge(fmt::format("{}", len)));

    // The body, and whatever follows it that the stream has ready, into the read-ahead; the
    // cipher then opens it from there straight into the payload's own buffer.
    static_assert(kMaxFrame <= kReadAheadSize);
    const size_t had = readAhead_.Buffered();
    net::IoResult r = readAhead_.Fill(*raw_, len);
    if (r.err) {
      if (done_.Fired()) return ErrClosed;
      if (r.err.IsKind(ErrKind::kEof)) r.err = had + r.n == 0 ? ErrEOF : ErrUnexpectedEOF;
      return failRead(l, r.err);
    }
    auto taken = takeFrame(l, len);
    if (!taken.ok()) return taken.error();
    consumed = true;
    if (!*taken) continue;
    return std::move(**taken);
  }
}

Result<std::optional<Payload>> Conn::takeFrame(std::unique_lock<std::mutex>& l, uint32_t len) {
  std::unique_ptr<uint8_t[]> buf;
  std::span<const uint8_t> pt;
  Error open_err = openBody(readAhead_.Data().first(len), buf, pt);
  readAhead_.Consume(len);
  if (open_err) return failRead(l, open_err);
  if (seqEnabled_) ++recvSeq_;

  const obfs::Obfuscator* o = obfs_.load(std::memory_order_acquire);
  obfs::Located payload(pt);
  if (o) {
    auto loc = o->Locate(pt);
    if (!loc.ok()) return failRead(l, loc.error());
    payload = *loc;
    if (const auto* ao = o->AsActive()) startNoise(ao);
  }
  const int64_t now = nowNs();
  if (Error e = refreshReadIdleTimeout(now)) {
    return failRead(l, Error::Wrap("refresh read idle deadline", e));
  }
  if (!payload) return std::optional<Payload>();  // noise

  if (Equal(*payload, pingFrame)) {
    if (Error e = WriteFrame(pongFrame)) return failRead(l, Error::Wrap("write pong", e));
    Touch(lastActivity_, nowNs());
    return std::optional<Payload>();
  }
  if (Equal(*payload, pongFrame)) {
    pingSentAt_.exchange(0);
    Touch(lastActivity_, nowNs());
    return std::optional<Payload>();
  }
  Touch(lastActivity_, now);
  if (IsTraffic(*payload)) Touch(lastData_, now);
  size_t off = size_t(payload->data() - buf.get());
  return std::optional<Payload>(Payload(std::move(buf), off, payload->size()));
}

net::IoResult Conn::tryReadRaw(std::span<uint8_t> buf, bool woke, bool asked) {
  if (raw_->ReadsWithoutWaiting()) {
    if (asked && !woke) return {};
    return raw_->TryRead(buf);
  }
  if (woke || raw_->ReadPending()) return raw_->Read(buf);
  return {};
}

bool Conn::NotifyReadable(std::function<void()> ready) {
  if (isClosedOrFailed()) return false;
  return raw_->NotifyReadable(std::move(ready));
}

bool Conn::WritesWait() const {
  const obfs::Obfuscator* o = obfs_.load(std::memory_order_acquire);
  return o != nullptr && o->DelaysFrames();
}

bool Conn::ReadsWithoutWaiting() const { return raw_->ReadsWithoutWaiting(); }

bool Conn::ClosesWithoutWaiting() const {
  const obfs::Obfuscator* o = obfs_.load(std::memory_order_acquire);
  return raw_->ClosesWithoutWaiting() && (o == nullptr || o->AsActive() == nullptr);
}

Result<std::optional<Payload>> Conn::TryReadFrame(bool woke, bool asked) {
  std::unique_lock<std::mutex> l(recvMu_);
  // Whether the read-ahead starts with a whole frame; its length (checked) in *len.
  auto whole = [this](uint32_t* len) {
    if (readAhead_.Buffered() < kHeaderSize) return false;
    *len = GetBE32(readAhead_.Data().data());
    return *len <= kMaxFrame && readAhead_.Buffered() - kHeaderSize >= *len;
  };
  for (;;) {
    if (isClosedOrFailed()) return ErrClosed;
    uint32_t len = 0;
    if (whole(&len)) {
      readAhead_.Consume(kHeaderSize);
      auto taken = takeFrame(l, len);
      if (!taken.ok() || *taken) return taken;
      continue;
    }
    if (len > kMaxFrame) return failRead(l, TooLarge(fmt::format("{}", len)));
    // A small read, as ReadFrame's first: set-up frames are small, and a reader that parks
    // holds no read-ahead buffer while nothing of a frame has come.
    uint8_t in[kFirstRead];
    net::IoResult r = tryReadRaw(in, std::exchange(woke, false), asked);
    readAhead_.Append({in, r.n});
    if (r.err) {
      // A frame completed by the bytes that came with the error goes first; the stream reports
      // the error again on the next read.
      if (r.n > 0 && whole(&len)) continue;
      if (done_.Fired()) return ErrClosed;
      const size_t have = readAhead_.Buffered();
      if (have == 0 && r.err.IsKind(ErrKind::kTimeout)) return r.err;
      // As ReadFrame tells them: an end before a frame's first byte, or right after its
      // header, is the end of the stream; one inside a header or a body cuts a frame.
      if (r.err.IsKind(ErrKind::kEof)) {
        r.err = have == 0 || have == kHeaderSize ? ErrEOF : ErrUnexpectedEOF;
      }
      return failRead(l, r.err);
    }
    if (r.n == 0) return std::optional<Payload>();
  }
}

Error Conn::refreshReadIdleTimeout(int64_t now) {
  // A busy reader moves the deadline on once a millisecond, not for every frame: an idle limit
  // of seconds loses nothing by it, and each move costs two locks. Setting a deadline or the
  // limit from outside has the next frame move it again.
  constexpr int64_t kGrainNs = 1'000'000;
  const int64_t at = readIdleAt_.load(std::memory_order_relaxed);
  if (at != 0 && now >= at && now - at < kGrainNs) return {};
  std::lock_guard<std::mutex> l(readIdleMu_);
  readIdleAt_.store(now, std::memory_order_relaxed);
  if (readIdle_ <= Duration::zero()) return {};
  return raw_->SetReadDeadline(Time(Duration(now)) + readIdle_);
}

Error Conn::SetReadIdleTimeout(Duration d) {
  std::lock_guard<std::mutex> l(readIdleMu_);
  readIdleAt_.store(0, std::memory_order_relaxed);
  if (d > Duration::zero()) {
    if (Error e = raw_->SetReadDeadline(clock_->Now() + d)) return e;
    readIdle_ = d;
  } else {
    if (Error e = raw_->SetReadDeadline(kNoDeadline)) return e;
    readIdle_ = Duration::zero();
  }
  return {};
}

Error Conn::SetReadDeadline(Time t) {
  std::lock_guard<std::mutex> l(readIdleMu_);
  readIdleAt_.store(0, std::memory_order_relaxed);
  return raw_->SetReadDeadline(t);
}

void Conn::adjustReadIdle(Duration d) {
  std::lock_guard<std::mutex> l(readIdleMu_);
  if (readIdle_ <= Duration::zero() || d == readIdle_) return;
  readIdleAt_.store(0, std::memory_order_relaxed);
  if (!raw_->SetReadDeadline(clock_->Now() + d)) readIdle_ = d;
}

void Conn::startNoise(const obfs::ActiveObfuscator* ao) {
  if (noiseStarted_.load(std::memory_order_relaxed) || noiseStarted_.exchange(true)) return;
  std::lock_guard<std::mutex> l(noiseMu_);
  if (closed_) return;
  std::weak_ptr<Conn> weak = weak_from_this();
  stopNoise_ = ao->Start([weak](std::span<const uint8_t> frame) -> Error {
    auto c = weak.lock();
    if (!c) return ErrClosed;
    // Noise pauses while the keepalive runs stretched: an idle link stays quiet.
    if (c->kaIdle_.load()) return {};
    // Nor does it wait for room: a noise write held while the peer does not read would hold
    // the writers' lock, and a set-up stepping on the watch writes its frames behind it. A
    // stream without room has traffic enough to hide in; this frame is skipped. (A socket
    // looks for room only within a wait of at least a millisecond.)
    if (!c->raw_->WritableWithin(std::chrono::milliseconds(1))) return {};
    OutFrame f{{}, frame, 0};
    return c->encryptAndSend(std::span<const OutFrame>(&f, 1), nullptr, nullptr, true).err;
  });
}

void Conn::expireDeadline() {
  // One second after the epoch: long past, so every blocked read and write returns at once.
  const Time past(std::chrono::seconds(1));
  (void)raw_->SetReadDeadline(past);
  (void)raw_->SetWriteDeadline(past);
}

Error Conn::Abort() {
  abort_.store(true);
  return closeWith(Error());
}

Error Conn::closeWith(const Error& cause) {
  obfs::StopFunc stop;
  closeOnce_.Do([&] {
    {
      std::lock_guard<std::mutex> l(causeMu_);
      closeCause_ = cause;
    }
    {
      std::lock_guard<std::mutex> l(noiseMu_);
      closed_ = true;
      stop = std::move(stopNoise_);
    }
    // A connection its user is done with lets the peer read to the end before the stream goes:
    // the peer's last frames (its noise above all, which it sends until it has read everything
    // and closed) would otherwise arrive after the close and have the stack reset the
    // connection, and the peer would lose what it had not yet read of this side's last frames.
    // A connection that failed, or that the keepalive gave up on, has nothing to wait for.
    // Read once: an Abort that comes while this close runs must not turn a lingering close
    // into an abrupt one halfway.
    const bool abort = abort_.load();
    const bool linger = !abort && !cause && !failed_.load();
    done_.Fire();
    // The lingering close itself ends every read and write that is blocked. Expired deadlines
    // would have a stream that closes when one passes (WebSocket: a read that fails, a write
    // past its deadline) close first, at once, without lingering.
    if (!linger) expireDeadline();
    closeErr_ = abort ? raw_->Abort() : linger ? raw_->CloseLingering(kLingerQuiet) : raw_->Close();
  });
  // The noise sender is stopped (and joined) only now: a noise write blocked on the raw stream
  // could not return before the stream was closed. And only outside the close: a noise write
  // that fails meanwhile closes the connection too, and must find this close done rather than
  // wait for it while it is being waited for.
  if (stop) stop();
  return closeErr_;
}

}  // namespace nv::tunnel
