/*
 * Turns a raw byte stream into typed plaintext records and back. Fill gathers input between start_
 * and end_ of one buffer, and Read checks a record's header, completes it, opens it in place and
 * hands out a span that the next Fill may move or overwrite. SealRecord appends finished records
 * to out_, which Flush and TryFlush pass to the raw stream. Each direction has its own Protection,
 * whose sequence number must advance once per protected record, in step with the peer; setting a
 * key replaces that object and starts again at 0.
 */
#include "client/tls13/record.h"

#include <cstring>

namespace nv::tls13 {

namespace {
// Room for several full records so one raw read can pick up a burst.
constexpr size_t kInBuffer = 4 * (kRecordHeader + kMaxCiphertext);
// Outgoing records are flushed once this much is queued.
constexpr size_t kOutFlush = 4 * (kRecordHeader + kMaxCiphertext);
}  // namespace

// The secret is kept next to the keys made from it, because callers read it back through
// ReadSecret and WriteSecret.
Protection::Protection(const CipherSuite& s, ByteView secret)
    : suite_(s), secret_(secret.begin(), secret.end()) {
  TrafficKeys k = DeriveTrafficKeys(s, secret);
  iv_ = std::move(k.iv);
  aead_ = std::make_unique<Aead>(s.aead, k.key);
}

// XORs the sequence number, big-endian, into the last eight bytes of the IV: with seq_ = 0x0102
// the last byte is changed by 0x02 and the one before by 0x01. It does not advance the number; the
// caller does so after a successful seal or open, since a nonce must not repeat under one key.
void Protection::Nonce(uint8_t out[kAeadNonceLen]) const {
  std::memcpy(out, iv_.data(), kAeadNonceLen);
  for (int i = 0; i < 8; ++i) out[kAeadNonceLen - 1 - i] ^= uint8_t(seq_ >> (8 * i));
}

// A reader that wants less than a buffer's worth (a frame reader that knows the length of what
// it reads, and waits for its consumer before the next) has its records read one at a time.
constexpr size_t kBulkWant = kInBuffer;

RecordLayer::RecordLayer(net::StreamConnPtr raw) : raw_(std::move(raw)) {}

// Ends the life of the last payload handed out, which points into this buffer. Setting cap_ to 0
// makes the next Fill allocate again.
void RecordLayer::ReleaseIfEmpty() {
  if (end_ > start_ || !in_) return;
  in_.reset();
  cap_ = start_ = end_ = 0;
}

// Swapping with a temporary frees the memory, which clear() would keep as capacity.
void RecordLayer::ReleaseOutIfEmpty() {
  if (out_.empty()) Bytes().swap(out_);
}

void RecordLayer::ReleaseIfDrained() {
  if (read_want_ < kBulkWant) ReleaseIfEmpty();
}

bool RecordLayer::ReadOnce(ReadFailure& fail) {
  const size_t have = end_ - start_;
  const size_t next =
      have < kRecordHeader ? kRecordHeader : kRecordHeader + Get16(in_.get() + start_ + 3);
  return Fill(std::max(next, have + 1), fail);
}

bool RecordLayer::TryReadOnce(ReadFailure& fail) {
  const size_t have = end_ - start_;
  const size_t next =
      have < kRecordHeader ? kRecordHeader : kRecordHeader + Get16(in_.get() + start_ + 3);
  return Fill(std::max(next, have + 1), fail, true, true);
}

// Makes `need` bytes available from start_ on. Without `wait` it only looks at what is buffered;
// with `once` it makes a single TryRead and reports whether bytes came, so true does not mean that
// `need` was reached. An empty `fail` next to false means "not yet".
bool RecordLayer::Fill(size_t need, ReadFailure& fail, bool wait, bool once) {
  if (end_ - start_ >= need) return true;
  if (!wait) {
    fail = {};
    return false;
  }
  const bool bulk = read_want_ >= kBulkWant;
  const size_t size = bulk ? kInBuffer : kRecordHeader + kMaxCiphertext;
  // The size changes only while nothing is unread, because a new buffer would lose those bytes.
  // Until then the old size stays in use even if read_want_ has changed.
  if (end_ == start_ && cap_ != size) {
    // Taken when there is something to read into, sized to what the reader wants.
    cap_ = size;
    in_ = std::make_unique_for_overwrite<uint8_t[]>(cap_);
    start_ = end_ = 0;
  }
  // Unread bytes move to the front when the request would run past the end. The ranges can
  // overlap, hence memmove.
  if (start_ + need > cap_) {
    std::memmove(in_.get(), in_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // A bulk reader takes whatever the carrier has, up to the buffer's end; any other takes just
  // what it needs.
  const size_t stop = bulk ? cap_ : start_ + need;
  while (end_ - start_ < need) {
    const std::span<uint8_t> room(in_.get() + end_, stop - end_);
    net::IoResult r = once ? raw_->TryRead(room) : raw_->Read(room);
    // Bytes are counted before the error is looked at, so a read that brings the missing bytes
    // together with an error still succeeds.
    end_ += r.n;
    if (end_ - start_ >= need) return true;
    if (r.err) {
      fail.alert.reset();
      // start_ moves only once a record is complete, so bytes left here mean the stream ended
      // inside a record. An end between records stays a plain EOF.
      if (r.err.IsKind(ErrKind::kEof) && end_ > start_) {
        fail.err = ErrUnexpectedEOF;
      } else {
        fail.err = r.err;
      }
      return false;
    }
    if (once) {
      fail = {};
      if (r.n == 0) ReleaseIfEmpty();
      return r.n > 0;
    }
  }
  return true;
}

// Compares lengths only and does not judge the header, so the Read that follows can still report a
// fault.
bool RecordLayer::HasWholeRecord() const {
  if (end_ - start_ < kRecordHeader) return false;
  return end_ - start_ >= kRecordHeader + Get16(in_.get() + start_ + 3);
}

bool RecordLayer::Read(Record& out, ReadFailure& fail, bool wait) {
  for (;;) {
    if (!Fill(kRecordHeader, fail, wait)) return false;
    const uint8_t* h = in_.get() + start_;
    uint8_t type = h[0];
    size_t len = Get16(h + 3);
    // The limit is 16640 bytes once a read key is set and 16384 before. Checking it ahead of the
    // second Fill keeps that request within one record's buffer.
    if (len > (read_ ? kMaxCiphertext : kMaxPlaintext)) {
      fail = {Alert::kRecordOverflow, Error::New("tls: oversized record received")};
      return false;
    }
    if (type < kChangeCipherSpec || type > kApplicationData) {
      fail = {Alert::kUnexpectedMessage, Errorf("tls: unknown record type {}", type)};
      return false;
    }
    if (!Fill(kRecordHeader + len, fail, wait)) return false;
    // Taken from in_ again because the second Fill may have moved the bytes that `h` pointed to.
    uint8_t* hdr = in_.get() + start_;
    std::span<uint8_t> body(hdr + kRecordHeader, len);
    start_ += kRecordHeader + len;

    if (type == kChangeCipherSpec) {
      // The record is skipped without touching the sequence number, since it is not protected even
      // when keys are set.
      if (allow_ccs_ && len == 1 && body[0] == 1) continue;
      fail = {Alert::kUnexpectedMessage, Error::New("tls: unexpected change_cipher_spec record")};
      return false;
    }
    if (!read_) {
      if (type == kApplicationData) {
        fail = {Alert::kUnexpectedMessage,
                Error::New("tls: unexpected application data before keys")};
        return false;
      }
      if (len == 0) {
        fail = {Alert::kDecodeError, Error::New("tls: empty record")};
        return false;
      }
      out = {type, body};
      return true;
    }
    // Protected records all claim to be application data; an alert may still arrive in the
    // clear when the peer failed before it had our keys.
    if (type == kAlertRecord && len == 2) {
      out = {type, body};
      return true;
    }
    if (type != kApplicationData || len < kAeadTagLen + 1) {
      fail = {Alert::kDecodeError, Error::New("tls: malformed protected record")};
      return false;
    }
    uint8_t nonce[kAeadNonceLen];
    read_->Nonce(nonce);
    std::span<uint8_t> text = body.first(len - kAeadTagLen);
    // The header is the additional data, so a changed type or length fails like changed content.
    // The sequence number moves on only after success.
    if (!read_->aead().Open(nonce, ByteView(hdr, kRecordHeader), text,
                            body.data() + len - kAeadTagLen)) {
      fail = {Alert::kBadRecordMac, Error::New("tls: bad record MAC")};
      return false;
    }
    read_->Advance();
    // Padding is zeros at the end, and the last non-zero byte is the content type. "hello", its
    // type and 300 zeros make 306 bytes; n stops at 6, leaving 5 bytes of payload.
    size_t n = text.size();
    while (n > 0 && text[n - 1] == 0) --n;
    if (n == 0) {
      fail = {Alert::kUnexpectedMessage, Error::New("tls: protected record without content type")};
      return false;
    }
    // The ciphertext limit leaves room for more than 16384 bytes of content, so the content needs
    // its own check, made without the padding.
    if (n - 1 > kMaxPlaintext) {
      fail = {Alert::kRecordOverflow, Error::New("tls: oversized record received")};
      return false;
    }
    out = {text[n - 1], text.first(n - 1)};
    if (out.type != kApplicationData && out.payload.empty()) {
      fail = {Alert::kUnexpectedMessage, Error::New("tls: empty record")};
      return false;
    }
    return true;
  }
}

// The new object is built before the old one goes, so `secret` may point into the old one.
void RecordLayer::SetReadKey(const CipherSuite& s, ByteView secret) {
  read_ = std::make_unique<Protection>(s, secret);
}

void RecordLayer::SetWriteKey(const CipherSuite& s, ByteView secret) {
  write_ = std::make_unique<Protection>(s, secret);
}

// The queue is emptied even when the write fails, so what was left is dropped and not sent again.
Error RecordLayer::Flush() {
  if (out_.empty()) return Error();
  net::IoResult r = net::WriteAll(*raw_, out_);
  out_.clear();
  return r.err;
}

void RecordLayer::QueueCcs() {
  static const uint8_t kCcs[] = {kChangeCipherSpec, 3, 3, 0, 1, 1};
  out_.insert(out_.end(), std::begin(kCcs), std::end(kCcs));
}

Error RecordLayer::WriteCcs() {
  QueueCcs();
  return Flush();
}

Error RecordLayer::SealRecord(uint8_t type, ByteView data) {
  const size_t n = data.size();
  size_t at = out_.size();
  if (!write_) {
    out_.resize(at + kRecordHeader + n);
    uint8_t* h = out_.data() + at;
    h[0] = type;
    h[1] = uint8_t(write_version_ >> 8);
    h[2] = uint8_t(write_version_);
    h[3] = uint8_t(n >> 8);
    h[4] = uint8_t(n);
    if (n) std::memcpy(h + kRecordHeader, data.data(), n);
    return Error();
  }
  size_t clen = n + 1 + kAeadTagLen;
  // Growing out_ may move it, so the pointer is taken afterwards, and `data` must not point into
  // out_.
  out_.resize(at + kRecordHeader + clen);
  uint8_t* h = out_.data() + at;
  h[0] = kApplicationData;
  h[1] = 3;
  h[2] = 3;
  // The length covers content, type byte and tag, and is written before sealing because the header
  // is authenticated: 99 bytes with a 16-byte tag give 116.
  h[3] = uint8_t(clen >> 8);
  h[4] = uint8_t(clen);
  uint8_t* p = h + kRecordHeader;
  if (n) std::memcpy(p, data.data(), n);
  p[n] = type;
  uint8_t nonce[kAeadNonceLen];
  write_->Nonce(nonce);
  if (!write_->aead().Seal(nonce, ByteView(h, kRecordHeader), std::span<uint8_t>(p, n + 1),
                           p + n + 1)) {
    // Removes the unfinished record, while those queued earlier stay.
    out_.resize(at);
    return Error::New("tls: record encryption failed");
  }
  write_->Advance();
  return Error();
}

Error RecordLayer::Seal(uint8_t type, ByteView data) {
  size_t off = 0;
  // The body runs at least once, so empty data still makes one record.
  do {
    size_t n = std::min(data.size() - off, max_plaintext_);
    if (Error e = SealRecord(type, data.subspan(off, n))) return e;
    off += n;
  } while (off < data.size());
  return Error();
}

Error RecordLayer::Write(uint8_t type, ByteView data) {
  size_t off = 0;
  do {
    size_t n = std::min(data.size() - off, max_plaintext_);
    if (Error e = SealRecord(type, data.subspan(off, n))) return e;
    off += n;
    // Sending whenever 66580 bytes are queued keeps a large write from being held in memory as a
    // whole.
    if (out_.size() >= kOutFlush) {
      if (Error e = Flush()) return e;
    }
  } while (off < data.size());
  return Flush();
}

Error RecordLayer::TryFlush() {
  if (out_.empty()) return Error();
  net::IoResult r = raw_->TryWrite(out_);
  // Only the bytes taken are removed, and this may cut a record in two. Later records are appended
  // behind the rest, so the stream stays in order.
  out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(r.n));
  return r.err;
}

}  // namespace nv::tls13
