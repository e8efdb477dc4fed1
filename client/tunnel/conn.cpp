// The frame path, stage by stage, and who owns each buffer.
//
// Write (WriteFrame -> encryptAndSend), for one payload of n bytes owned by the caller:
//   1. size check (n <= 65536); the caller's bytes are only read, never copied.
//   2. layout: the obfuscator decides head bytes (length prefix or tag) and pad length; a
//      jitter wait happens here, before the write lock, so it delays only this writer.
//   3. under writeMu: the Conn's frame buffer wbuf_ (owned by the Conn, reused for every frame,
//      grown to the largest frame so far) receives
//        [0..4) length | [4..16) nonce | ciphertext of (seq | head | payload | pad) | tag.
//      The pad's random bytes are drawn straight into wbuf_, then the cipher reads seq and head
//      from the stack, the payload from the caller's buffer and the pad in place, and writes the
//      ciphertext into wbuf_: the payload crosses memory once, inside the cipher.
//   4. two writes to the raw stream, the 4 header bytes then the sealed bytes, handed over
//      together (WriteParts): a socket sends them with one system call, a message-oriented
//      transport keeps them as two messages.
//   No allocation per frame once wbuf_ has grown.
//
// Read (ReadFrame), one frame at a time under recvMu:
//   1. 4 header bytes into a stack array.
//   2. one allocation of exactly L bytes (L <= 65536); the body is read into it.
//   3. the cipher authenticates and decrypts in place; the sequence number is checked and
//      skipped, the obfuscator locates the payload inside the same buffer (no copy).
//   4. the buffer moves into the returned Payload, which views the payload inside it; the
//      caller owns it from then on. Pings, pongs and noise drop their buffer here.
#include "client/tunnel/conn.h"

#include <algorithm>

namespace nv::tunnel {

const Error& ErrFrameTooLarge = Error::Sentinel("tunnel: frame too large");

namespace {

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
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

Conn::Conn(net::StreamConnPtr raw, std::shared_ptr<const crypto::Cipher> cipher,
           rt::Clock& clock)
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

void Conn::markData() {
  Touch(lastData_, nowNs());
  bool idle = true;
  if (kaIdle_.load() && kaIdle_.compare_exchange_strong(idle, false)) kaWake_.TrySend(true);
}

Error Conn::WriteFrame(std::span<const uint8_t> data) {
  if (data.size() > kMaxFrame) return TooLarge(fmt::format("payload {}", data.size()));
  if (isClosedOrFailed()) return ErrClosed;
  const obfs::Obfuscator* o = obfs_.load(std::memory_order_acquire);
  obfs::WrapLayout layout;
  if (o) {
    auto lr = o->Layout(data.size());
    if (!lr.ok()) return lr.error();
    layout = *lr;
  }
  if (Error e = encryptAndSend(layout.Head(), data, layout.pad)) return e;
  if (IsTraffic(data)) markData();
  if (o) {
    if (const auto* ao = o->AsActive()) startNoise(ao);
  }
  return {};
}

Error Conn::encryptAndSend(std::span<const uint8_t> head, std::span<const uint8_t> body,
                           size_t pad) {
  std::unique_lock<std::mutex> l(writeMu_);
  if (isClosedOrFailed()) return ErrClosed;
  const size_t seq_len = seqEnabled_ ? kSeqSize : 0;
  const size_t overhead = crypto::kOverhead + seq_len;
  const size_t wrapped = head.size() + body.size() + pad;
  if (wrapped > kMaxFrame - overhead) {
    return TooLarge(fmt::format("wrapped payload {}, overhead {}", wrapped, overhead));
  }
  const size_t sealed = wrapped + overhead;
  if (wcap_ < kHeaderSize + sealed) {
    wcap_ = kHeaderSize + sealed;
    wbuf_ = std::make_unique_for_overwrite<uint8_t[]>(wcap_);
  }
  uint8_t* frame = wbuf_.get();
  std::span<uint8_t> pad_bytes(
      frame + kHeaderSize + crypto::kNonceSize + seq_len + head.size() + body.size(), pad);
  // Still before the fatal part: a random-source failure while padding fails only this frame.
  if (Error e = crypto::RandRead(pad_bytes)) return e;

  uint8_t seq[kSeqSize];
  if (seqEnabled_) {
    uint64_t n = sendSeq_.fetch_add(1);
    for (int i = 7; i >= 0; --i, n >>= 8) seq[i] = uint8_t(n);
  }
  Error err = cipher_->SealTo(std::span<uint8_t>(frame + kHeaderSize, sealed),
                              {std::span<const uint8_t>(seq, seq_len), head, body, pad_bytes});
  if (!err) {
    PutBE32(frame, uint32_t(sealed));
    net::IoResult r = raw_->WriteParts(
        {std::span<const uint8_t>(frame, kHeaderSize), std::span<const uint8_t>(frame + kHeaderSize, sealed)});
    err = r.err;
  }
  if (!err) return {};
  failed_.store(true);
  l.unlock();
  if (done_.Fired()) return ErrClosed;  // the write failed because someone closed us
  closeWith(Error::Wrap("write", err));
  return err;
}

Error Conn::failRead(std::unique_lock<std::mutex>& recv_lock, const Error& err) {
  failed_.store(true);
  recv_lock.unlock();
  closeWith(Error::Wrap("read", err));
  return err;
}

Result<Payload> Conn::ReadFrame(const bool* held, const std::function<void()>& flush) {
  std::unique_lock<std::mutex> l(recvMu_);
  for (;;) {
    if (isClosedOrFailed()) return ErrClosed;
    if (held && *held && !raw_->ReadPending()) flush();
    uint8_t hdr[kHeaderSize];
    net::IoResult r = net::ReadFull(*raw_, hdr);
    if (r.err) {
      // A close from another thread expires the deadlines first: report it as what it is.
      if (done_.Fired()) return ErrClosed;
      if (r.n == 0 && r.err.IsKind(ErrKind::kTimeout)) return r.err;
      return failRead(l, r.err);
    }
    const uint32_t len = (uint32_t(hdr[0]) << 24) | (uint32_t(hdr[1]) << 16) |
                         (uint32_t(hdr[2]) << 8) | uint32_t(hdr[3]);
    if (len > kMaxFrame) return failRead(l, TooLarge(fmt::format("{}", len)));

    auto buf = std::make_unique_for_overwrite<uint8_t[]>(len);
    std::span<uint8_t> sealed(buf.get(), len);
    r = net::ReadFull(*raw_, sealed);
    if (r.err) {
      if (done_.Fired()) return ErrClosed;
      return failRead(l, r.err);
    }
    auto opened = cipher_->OpenInPlace(sealed);
    if (!opened.ok()) return failRead(l, opened.error());
    std::span<const uint8_t> pt = *opened;

    if (seqEnabled_) {
      if (pt.size() < kSeqSize) return failRead(l, Error::New("frame too short for sequence counter"));
      uint64_t got = GetBE64(pt.data());
      if (got != recvSeq_) {
        return failRead(l, Errorf("sequence mismatch: got {} expected {} (replay?)", got, recvSeq_));
      }
      ++recvSeq_;
      pt = pt.subspan(kSeqSize);
    }

    const obfs::Obfuscator* o = obfs_.load(std::memory_order_acquire);
    obfs::Located payload(pt);
    if (o) {
      auto loc = o->Locate(pt);
      if (!loc.ok()) return failRead(l, loc.error());
      payload = *loc;
      if (const auto* ao = o->AsActive()) startNoise(ao);
    }
    if (Error e = refreshReadIdleTimeout()) {
      return failRead(l, Error::Wrap("refresh read idle deadline", e));
    }
    if (!payload) continue;  // noise

    if (Equal(*payload, pingFrame)) {
      if (Error e = WriteFrame(pongFrame)) return failRead(l, Error::Wrap("write pong", e));
      Touch(lastActivity_, nowNs());
      continue;
    }
    if (Equal(*payload, pongFrame)) {
      pingSentAt_.exchange(0);
      Touch(lastActivity_, nowNs());
      continue;
    }
    int64_t now = nowNs();
    Touch(lastActivity_, now);
    if (IsTraffic(*payload)) Touch(lastData_, now);
    size_t off = size_t(payload->data() - buf.get());
    return Payload(std::move(buf), off, payload->size());
  }
}

Error Conn::refreshReadIdleTimeout() {
  std::lock_guard<std::mutex> l(readIdleMu_);
  if (readIdle_ <= Duration::zero()) return {};
  return raw_->SetReadDeadline(clock_->Now() + readIdle_);
}

Error Conn::SetReadIdleTimeout(Duration d) {
  std::lock_guard<std::mutex> l(readIdleMu_);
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
  return raw_->SetReadDeadline(t);
}

void Conn::adjustReadIdle(Duration d) {
  std::lock_guard<std::mutex> l(readIdleMu_);
  if (readIdle_ <= Duration::zero() || d == readIdle_) return;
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
    return c->encryptAndSend({}, frame, 0);
  });
}

void Conn::expireDeadline() {
  // One second after the epoch: long past, so every blocked read and write returns at once.
  const Time past(std::chrono::seconds(1));
  (void)raw_->SetReadDeadline(past);
  (void)raw_->SetWriteDeadline(past);
}

Error Conn::closeWith(const Error& cause) {
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard<std::mutex> l(causeMu_);
      closeCause_ = cause;
    }
    obfs::StopFunc stop;
    {
      std::lock_guard<std::mutex> l(noiseMu_);
      closed_ = true;
      stop = std::move(stopNoise_);
    }
    done_.Fire();
    expireDeadline();
    closeErr_ = raw_->Close();
    // The noise sender is stopped (and joined) only now: a noise write blocked on the raw
    // stream could not return before the stream was closed.
    if (stop) stop();
  });
  return closeErr_;
}

}  // namespace nv::tunnel
