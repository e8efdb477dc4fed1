#include "client/transport/ws_frame.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace nv::transport {

namespace {

constexpr size_t kReadBuf = 32 * 1024;
// Payload bytes masked per write call: large enough to keep system calls few.
constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kMaxControlPayload = 125;
// The longest frame header: two bytes, eight of length, four of mask.
constexpr size_t kMaxHeader = 14;

Error Protocol(std::string_view what) { return Error::New(fmt::format("websocket: {}", what)); }

void Mask(uint8_t* p, size_t n, const uint8_t key[4], uint64_t offset) {
  size_t i = 0;
  // Align the key to the offset, then XOR eight bytes at a time.
  uint8_t k[8];
  for (int j = 0; j < 8; ++j) k[j] = key[(offset + j) & 3];
  uint64_t k64;
  std::memcpy(&k64, k, 8);
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k64;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= key[(offset + i) & 3];
}

const char* CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "(normal)";
    case 1001:
      return "(going away)";
    case 1002:
      return "(protocol error)";
    case 1003:
      return "(unsupported data)";
    case 1005:
      return "(no status)";
    case 1006:
      return "(abnormal closure)";
    case 1007:
      return "(invalid payload data)";
    case 1008:
      return "(policy violation)";
    case 1009:
      return "(message too big)";
    case 1010:
      return "(mandatory extension missing)";
    case 1011:
      return "(internal server error)";
    case 1015:
      return "(TLS handshake error)";
    default:
      return "";
  }
}

// How much of the frame that starts at p (have bytes of it there) a reader takes before it
// acts on it: the header, and a control frame's body, which is answered or dropped whole. A
// header the reader refuses needs no more than the bytes that show it wrong.
size_t UnitSize(const uint8_t* p, size_t have) {
  if (have < 2) return 2;
  if (p[0] & 0x70) return 2;
  const size_t len = p[1] & 0x7F;
  size_t need = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((p[1] & 0x80) ? 4 : 0);
  const uint8_t op = p[0] & 0x0F;
  const bool fin = (p[0] & 0x80) != 0;
  if (op >= kWsOpClose && op <= kWsOpPong && fin && len <= kMaxControlPayload) need += len;
  return need;
}

// Whether the frame that starts at p is one a reader answers (a ping, a close) rather than one
// whose header it refuses (for the role that reads it: `masked`, whether frames come masked).
bool Answered(const uint8_t* p, bool masked) {
  const uint8_t op = p[0] & 0x0F;
  return (op == kWsOpPing || op == kWsOpClose) && (p[0] & 0xF0) == 0x80 &&
         ((p[1] & 0x80) != 0) == masked && (p[1] & 0x7F) <= kMaxControlPayload;
}

}  // namespace

const Error& WsFramer::ErrNotYet = Error::Sentinel("websocket: frame not whole yet");

std::string WsCloseText(int code, std::string_view reason) {
  std::string s = fmt::format("websocket: close {}", code);
  if (const char* name = CloseCodeName(code); *name) s += fmt::format(" {}", name);
  if (!reason.empty()) s += fmt::format(": {}", reason);
  return s;
}

WsFramer::WsFramer(net::StreamConnPtr raw, WsRole role, std::string leftover)
    : raw_(std::move(raw)), role_(role), read_want_(kReadBuf) {
  if (leftover.empty()) return;
  rcap_ = leftover.size();
  rbuf_ = std::make_unique_for_overwrite<uint8_t[]>(rcap_);
  std::memcpy(rbuf_.get(), leftover.data(), leftover.size());
  rend_ = leftover.size();
}

void WsFramer::ReleaseIdle() {
  if (!Buffered() && rbuf_) {
    rbuf_.reset();
    rcap_ = rpos_ = rend_ = 0;
  }
  std::unique_lock<net::CarrierOutput> l(wmu_, std::try_to_lock);
  if (l.owns_lock()) std::vector<uint8_t>().swap(wbuf_);
}

WsFramer::Held WsFramer::Holds() const {
  if (in_message_ && frame_left_ > 0) return Buffered() ? Held::kReady : Held::kWanting;
  const size_t have = rend_ - rpos_;
  const uint8_t* p = rbuf_.get() + rpos_;
  if (have < UnitSize(p, have)) return Held::kWanting;
  return Answered(p, role_ == WsRole::kServer) ? Held::kAnswer : Held::kReady;
}

net::IoResult WsFramer::Pull(std::span<uint8_t> buf) {
  if (held_err_) return {0, std::exchange(held_err_, Error())};
  return trying_ ? raw_->TryRead(buf) : raw_->Read(buf);
}

WsFramer::Held WsFramer::TakeUnit() {
  for (;;) {
    const size_t have = rend_ - rpos_;
    const size_t need = UnitSize(rbuf_.get() + rpos_, have);
    if (have >= need) {
      return Answered(rbuf_.get() + rpos_, role_ == WsRole::kServer) ? Held::kAnswer : Held::kReady;
    }
    // The parse meets the failure after what came before it, as a waiting read would.
    if (held_err_) return Held::kReady;
    // What has come of the unit moves to the buffer's start, with room for the rest and for
    // what the reader wants after it.
    const size_t size = std::clamp(read_want_ + kMaxHeader, need, kReadBuf);
    if (rcap_ < need) {
      auto grown = std::make_unique_for_overwrite<uint8_t[]>(size);
      if (have) std::memcpy(grown.get(), rbuf_.get() + rpos_, have);
      rbuf_ = std::move(grown);
      rcap_ = size;
    } else if (rpos_ > 0) {
      std::memmove(rbuf_.get(), rbuf_.get() + rpos_, have);
    }
    rpos_ = 0;
    rend_ = have;
    auto r = raw_->TryRead({rbuf_.get() + rend_, rcap_ - rend_});
    rend_ += r.n;
    if (r.err) {
      held_err_ = r.err;
    } else if (r.n == 0) {
      return Held::kWanting;
    }
  }
}

net::IoResult WsFramer::ReadSome(uint8_t* p, size_t n) {
  if (rpos_ < rend_) {
    size_t k = std::min(n, rend_ - rpos_);
    std::memcpy(p, rbuf_.get() + rpos_, k);
    rpos_ += k;
    // The buffer held only what the last read wanted: what else has come follows straight,
    // so that a read returns as much as has arrived. (A reader that does not wait comes back
    // for it itself.)
    if (k < n && !trying_ && !held_err_ && raw_->ReadPending()) k += raw_->Read({p + k, n - k}).n;
    return {k, {}};
  }
  // Large payload reads go straight into the caller's buffer; small ones refill ours, with as
  // much as the reader wants (and the next frame's header), up to a buffer's worth.
  if (n >= kReadBuf / 2) return Pull({p, n});
  const size_t size = std::clamp(read_want_ + kMaxHeader, n, kReadBuf);
  if (rcap_ != size) {
    rbuf_ = std::make_unique_for_overwrite<uint8_t[]>(size);
    rcap_ = size;
  }
  rpos_ = rend_ = 0;
  auto r = Pull({rbuf_.get(), rcap_});
  rend_ = r.n;
  if (r.n == 0) return {0, r.err ? r.err : trying_ ? Error() : ErrEOF};
  size_t k = std::min(n, rend_);
  std::memcpy(p, rbuf_.get(), k);
  rpos_ = k;
  return {k, {}};
}

Error WsFramer::ReadExact(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = ReadSome(p + got, n - got);
    got += r.n;
    if (got < n && r.err) return got > 0 && r.err.Is(ErrEOF) ? ErrUnexpectedEOF : r.err;
  }
  return {};
}

Error WsFramer::ReadHeader(Header& h) {
  if (trying_ && TakeUnit() != Held::kReady) return ErrNotYet;
  uint8_t b[2];
  if (Error e = ReadExact(b, 2)) return e;
  if (b[0] & 0x70) return Protocol("protocol error: reserved bits set (no extension agreed)");
  h.fin = (b[0] & 0x80) != 0;
  h.opcode = b[0] & 0x0F;
  h.masked = (b[1] & 0x80) != 0;
  h.len = b[1] & 0x7F;
  if (h.len == 126) {
    uint8_t e[2];
    if (Error err = ReadExact(e, 2)) return err;
    h.len = (uint64_t{e[0]} << 8) | e[1];
  } else if (h.len == 127) {
    uint8_t e[8];
    if (Error err = ReadExact(e, 8)) return err;
    h.len = 0;
    for (uint8_t x : e) h.len = (h.len << 8) | x;
    if (h.len >> 63) return Protocol("protocol error: frame length too large");
  }
  if (h.masked) {
    if (Error e = ReadExact(h.mask, 4)) return e;
  }
  bool want_masked = role_ == WsRole::kServer;
  if (h.masked != want_masked) {
    return Protocol(want_masked ? "protocol error: client frame not masked"
                                : "protocol error: server frame masked");
  }
  switch (h.opcode) {
    case kWsOpContinuation:
    case kWsOpText:
    case kWsOpBinary:
      break;
    case kWsOpClose:
    case kWsOpPing:
    case kWsOpPong:
      if (!h.fin) return Protocol("protocol error: fragmented control frame");
      if (h.len > kMaxControlPayload) return Protocol("protocol error: control frame too long");
      break;
    default:
      return Protocol(fmt::format("protocol error: unknown opcode {}", h.opcode));
  }
  return {};
}

Error WsFramer::HandleControl(const Header& h) {
  uint8_t payload[kMaxControlPayload];
  if (Error e = ReadExact(payload, h.len)) return e;
  if (h.masked) Mask(payload, h.len, h.mask, 0);
  std::span<const uint8_t> body(payload, h.len);
  if (h.opcode == kWsOpPong) return {};
  std::lock_guard<net::CarrierOutput> l(wmu_);
  if (h.opcode == kWsOpPing) {
    if (close_sent_) return {};
    return WriteFrameLocked(kWsOpPong, body);
  }
  // Close: answer with the same code (once), then report the peer's close.
  int code = 1005;
  std::string reason;
  if (h.len == 1) return Protocol("protocol error: bad close frame");
  if (h.len >= 2) {
    code = (payload[0] << 8) | payload[1];
    reason.assign(reinterpret_cast<const char*>(payload) + 2, h.len - 2);
  }
  if (!close_sent_) {
    std::span<const uint8_t> echo = h.len >= 2 ? body.first(2) : std::span<const uint8_t>();
    WriteFrameLocked(kWsOpClose, echo);
    close_sent_ = true;
  }
  return Error::New(WsCloseText(code, reason));
}

Error WsFramer::NextMessage() {
  for (;;) {
    Header h;
    if (Error e = ReadHeader(h)) return e;
    if (h.opcode >= kWsOpClose) {
      if (Error e = HandleControl(h)) return e;
      continue;
    }
    if (h.opcode == kWsOpContinuation)
      return Protocol("protocol error: continuation without start");
    in_message_ = true;
    frame_fin_ = h.fin;
    frame_left_ = h.len;
    frame_masked_ = h.masked;
    std::memcpy(frame_mask_, h.mask, 4);
    frame_off_ = 0;
    return {};
  }
}

net::IoResult WsFramer::ReadPayload(std::span<uint8_t> buf, bool* end) {
  *end = false;
  while (frame_left_ == 0) {
    if (!in_message_ || frame_fin_) {
      in_message_ = false;
      *end = true;
      return {};
    }
    Header h;
    if (Error e = ReadHeader(h)) return {0, e};
    if (h.opcode >= kWsOpClose) {
      if (Error e = HandleControl(h)) return {0, e};
      continue;
    }
    if (h.opcode != kWsOpContinuation)
      return {0, Protocol("protocol error: expected continuation")};
    frame_fin_ = h.fin;
    frame_left_ = h.len;
    frame_masked_ = h.masked;
    std::memcpy(frame_mask_, h.mask, 4);
    frame_off_ = 0;
  }
  if (buf.empty()) return {};
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), frame_left_));
  auto r = ReadSome(buf.data(), want);
  if (r.n == 0) return {0, r.err.Is(ErrEOF) ? ErrUnexpectedEOF : r.err};
  if (frame_masked_) Mask(buf.data(), r.n, frame_mask_, frame_off_);
  frame_off_ += r.n;
  frame_left_ -= r.n;
  return {r.n, {}};
}

Error WsFramer::WriteMessage(uint8_t opcode, std::span<const uint8_t> data) {
  std::lock_guard<net::CarrierOutput> l(wmu_);
  if (close_sent_) return ErrClosed;
  return WriteFrameLocked(opcode, data);
}

Error WsFramer::WriteMessages(uint8_t opcode, std::span<const std::span<const uint8_t>> parts) {
  std::lock_guard<net::CarrierOutput> l(wmu_);
  if (close_sent_) return ErrClosed;
  size_t total = 0;
  for (auto part : parts) total += part.size();
  if (total > kWriteChunk) {
    for (auto part : parts) {
      if (part.empty()) continue;
      if (Error e = WriteFrameLocked(opcode, part)) return e;
    }
    return {};
  }
  waiting_.store(true);
  Error err = WriteGatheredLocked(opcode, parts, total);
  waiting_.store(false);
  return err;
}

Error WsFramer::WriteGatheredLocked(uint8_t opcode, std::span<const std::span<const uint8_t>> parts,
                                    size_t total) {
  if (Error e = SendLeftLocked()) return e;
  wbuf_.resize(parts.size() * kMaxHeader + total);
  size_t at = 0;
  for (auto part : parts) {
    if (part.empty()) continue;
    uint8_t key[4] = {};
    Error herr;
    const size_t hn = HeaderFor(opcode, part.size(), wbuf_.data() + at, key, &herr);
    if (herr) return herr;
    at += hn;
    std::memcpy(wbuf_.data() + at, part.data(), part.size());
    if (role_ == WsRole::kClient) Mask(wbuf_.data() + at, part.size(), key, 0);
    at += part.size();
  }
  return net::WriteAll(*raw_, std::span<const uint8_t>(wbuf_).first(at)).err;
}

bool WsFramer::SendOutLocked() {
  if (out_err_) return false;
  auto r = raw_->TryWrite(std::span<const uint8_t>(out_).subspan(out_at_));
  out_at_ += r.n;
  if (r.err) out_err_ = r.err;
  if (r.err || out_at_ == out_.size()) {
    out_.clear();
    out_at_ = 0;
  }
  return !r.err && !out_.empty();
}

bool WsFramer::OutputPending() {
  std::lock_guard<net::CarrierOutput> l(wmu_);
  return !out_.empty();
}

net::IoResult WsFramer::TryWriteMessage(uint8_t opcode, std::span<const uint8_t> data,
                                        std::weak_ptr<void> owner) {
  std::lock_guard<net::CarrierOutput> l(wmu_);
  if (close_sent_) return {0, ErrClosed};
  if (!out_.empty() && SendOutLocked()) return {0, Error()};
  if (out_err_) return {0, out_err_};
  uint8_t head[kMaxHeader], key[4] = {};
  Error err;
  const size_t hn = HeaderFor(opcode, data.size(), head, key, &err);
  if (err) return {0, err};
  // The whole frame, masked where this end masks, in one buffer that the carrier drains.
  out_.resize(hn + data.size());
  std::memcpy(out_.data(), head, hn);
  if (!data.empty()) std::memcpy(out_.data() + hn, data.data(), data.size());
  if (role_ == WsRole::kClient) Mask(out_.data() + hn, data.size(), key, 0);
  out_at_ = 0;
  if (SendOutLocked() && !wmu_.WaitRoomLocked(std::move(owner))) {
    waiting_.store(true);
    auto r = net::WriteAll(*raw_, std::span<const uint8_t>(out_).subspan(out_at_));
    waiting_.store(false);
    out_.clear();
    out_at_ = 0;
    if (r.err) return {0, r.err};
  }
  if (out_err_) return {0, out_err_};
  return {data.size(), Error()};
}

bool WsFramer::FlushBeforeClose(std::chrono::milliseconds limit, bool break_off,
                                std::function<void()> close_carrier, std::shared_ptr<void> keep) {
  if (break_off && waiting_.load()) return false;
  // The deadline comes first: a write that waits for a full carrier holds the lock, and the
  // deadline ends its wait (a frame it cut short fails the stream). A write under way that the
  // carrier takes (a noise frame beside the relay's last ones) finishes first, or the peer would
  // read a stream cut inside it.
  (void)raw_->SetWriteDeadline(Clock_t::now() + limit);
  auto send = [this](bool wait) {
    if (out_.empty() || out_err_) return false;
    if (!wait) return SendOutLocked();
    (void)net::WriteAll(*raw_, std::span<const uint8_t>(out_).subspan(out_at_));
    out_.clear();
    out_at_ = 0;
    return false;
  };
  return wmu_.SendBeforeClose(!raw_->ClosesWithoutWaiting(), send, std::move(close_carrier),
                              std::move(keep));
}

bool WsFramer::NotifyWritable(std::weak_ptr<void> owner, std::function<void()> ready) {
  std::lock_guard<net::CarrierOutput> l(wmu_);
  if (close_sent_ || out_err_) return false;
  return wmu_.NotifyWritableLocked(std::move(owner), !out_.empty(), std::move(ready));
}

size_t WsFramer::HeaderFor(uint8_t opcode, uint64_t len, uint8_t head[14], uint8_t key[4],
                           Error* err) {
  size_t hn = 0;
  head[hn++] = static_cast<uint8_t>(0x80 | opcode);
  uint8_t mask_bit = role_ == WsRole::kClient ? 0x80 : 0;
  if (len < 126) {
    head[hn++] = static_cast<uint8_t>(mask_bit | len);
  } else if (len <= 0xFFFF) {
    head[hn++] = mask_bit | 126;
    head[hn++] = static_cast<uint8_t>(len >> 8);
    head[hn++] = static_cast<uint8_t>(len);
  } else {
    head[hn++] = mask_bit | 127;
    for (int i = 7; i >= 0; --i) head[hn++] = static_cast<uint8_t>(len >> (8 * i));
  }
  if (mask_bit) {
    if (RAND_bytes(key, 4) != 1) {
      *err = Error::New("websocket: no random source for the mask");
      return 0;
    }
    std::memcpy(head + hn, key, 4);
    hn += 4;
  }
  return hn;
}

Error WsFramer::WriteFrameLocked(uint8_t opcode, std::span<const uint8_t> data) {
  waiting_.store(true);
  Error err = WriteFrameWaiting(opcode, data);
  waiting_.store(false);
  return err;
}

Error WsFramer::SendLeftLocked() {
  if (out_err_) return out_err_;
  if (out_.empty()) return {};
  auto r = net::WriteAll(*raw_, std::span<const uint8_t>(out_).subspan(out_at_));
  out_.clear();
  out_at_ = 0;
  if (r.err) out_err_ = r.err;
  return r.err;
}

Error WsFramer::WriteFrameWaiting(uint8_t opcode, std::span<const uint8_t> data) {
  if (Error e = SendLeftLocked()) return e;
  uint8_t head[kMaxHeader], key[4] = {};
  Error herr;
  const size_t hn = HeaderFor(opcode, data.size(), head, key, &herr);
  if (herr) return herr;
  const uint8_t mask_bit = role_ == WsRole::kClient ? 0x80 : 0;
  // Header and payload go out together (one system call for a frame that fits a chunk).
  size_t first = std::min<size_t>(data.size(), kWriteChunk);
  if (!mask_bit && data.size() > kWriteChunk) first = 0;
  wbuf_.resize(hn + first);
  std::memcpy(wbuf_.data(), head, hn);
  if (first) std::memcpy(wbuf_.data() + hn, data.data(), first);
  if (mask_bit) Mask(wbuf_.data() + hn, first, key, 0);
  if (auto r = net::WriteAll(*raw_, wbuf_); r.err) return r.err;
  size_t off = first;
  if (!mask_bit && off < data.size()) {
    return net::WriteAll(*raw_, data.subspan(off)).err;
  }
  while (off < data.size()) {
    size_t n = std::min(kWriteChunk, data.size() - off);
    wbuf_.resize(n);
    std::memcpy(wbuf_.data(), data.data() + off, n);
    Mask(wbuf_.data(), n, key, off);
    if (auto r = net::WriteAll(*raw_, wbuf_); r.err) return r.err;
    off += n;
  }
  return {};
}

}  // namespace nv::transport
