#include "client/tlsconf/carrier_input.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nv::tlsconf {

namespace {

constexpr size_t kRecordHeader = 5;
// The most a record adds to its plaintext (header, padding and tag, TLS 1.2 and 1.3 alike).
constexpr size_t kRecordOverhead = 256 + kRecordHeader;
constexpr size_t kMaxPlaintext = 16384;
// Longer than any record a peer may send (TLS 1.2's ceiling): its header goes to the SSL object
// at once, which fails the connection on it instead of waiting for a body that must not come.
constexpr size_t kMaxCiphertext = kMaxPlaintext + 2048;
// What a waiting connection may keep beyond the bytes it holds before its buffer is swapped
// for a smaller one.
constexpr size_t kTrimSlack = 1024;

long Ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(static_cast<CarrierInput*>(BIO_get_data(b))->Whole());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int Create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* Method(int (*read)(BIO*, char*, size_t, size_t*)) {
  // Made once, never freed: connections may end during exit.
  static BIO_METHOD* m = [read] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "carrier input");
    if (!m || !BIO_meth_set_read_ex(m, read) || !BIO_meth_set_ctrl(m, &Ctrl) ||
        !BIO_meth_set_create(m, &Create)) {
      throw std::runtime_error("tls: cannot make the carrier input BIO");
    }
    return m;
  }();
  return m;
}

}  // namespace

CarrierInput::CarrierInput() : bio_(BIO_new(Method(&CarrierInput::Read))) {
  if (!bio_) throw std::bad_alloc();
  BIO_set_data(bio_, this);
}

CarrierInput::~CarrierInput() {
  // The SSL object holds a reference of its own: a BIO it still holds reads nothing from here on.
  if (bio_) {
    BIO_set_data(bio_, nullptr);
    BIO_free(bio_);
  }
}

int CarrierInput::Read(BIO* b, char* out, size_t n, size_t* got) {
  auto* in = static_cast<CarrierInput*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!in || in->Whole() == 0) {
    // Empty means "wait for more", never end of stream: the carrier says that.
    BIO_set_retry_read(b);
    *got = 0;
    return 0;
  }
  const size_t k = std::min(n, in->Whole());
  std::memcpy(out, in->buf_.get() + in->pos_, k);
  in->pos_ += k;
  *got = k;
  return 1;
}

size_t CarrierInput::ReadSize(size_t want) const {
  size_t n = body_left_ > 0 ? body_left_ : kRecordHeader - hdr_have_ + kLookAhead;
  // A reader that wants less than this (a frame reader that knows the length of what it reads,
  // and waits for its consumer before the next) has its records read one at a time.
  if (want >= kBulk) {
    const size_t records = (want + kMaxPlaintext - 1) / kMaxPlaintext;
    n = std::max(n, want + records * kRecordOverhead);
  }
  return std::clamp<size_t>(n, 1, kMaxRead);
}

std::span<uint8_t> CarrierInput::Room(size_t n) {
  if (Buffered() == 0) pos_ = end_ = whole_end_ = 0;
  if (cap_ - end_ < n) {
    // Sized to what is asked for: a reader that wants little holds little.
    const size_t have = Buffered();
    auto fresh = std::make_unique_for_overwrite<uint8_t[]>(have + n);
    if (have) std::memcpy(fresh.get(), buf_.get() + pos_, have);
    buf_ = std::move(fresh);
    cap_ = have + n;
    whole_end_ = Whole();
    pos_ = 0;
    end_ = have;
  }
  return {buf_.get() + end_, n};
}

void CarrierInput::Added(size_t n) {
  // Follows the records: header bytes until it is whole, then its body.
  const uint8_t* p = buf_.get() + end_;
  end_ += n;
  while (n > 0) {
    if (body_left_ > 0) {
      const size_t k = std::min(n, body_left_);
      body_left_ -= k;
      p += k;
      n -= k;
      if (body_left_ == 0) whole_end_ = size_t(p - buf_.get());
      continue;
    }
    const size_t k = std::min(n, kRecordHeader - hdr_have_);
    std::memcpy(hdr_ + hdr_have_, p, k);
    hdr_have_ += k;
    p += k;
    n -= k;
    if (hdr_have_ == kRecordHeader) {
      body_left_ = size_t(hdr_[3]) << 8 | hdr_[4];
      hdr_have_ = 0;
      if (body_left_ == 0 || body_left_ > kMaxCiphertext) whole_end_ = size_t(p - buf_.get());
    }
  }
}

void CarrierInput::ReleaseIfEmpty() {
  if (Buffered() > 0 || !buf_) return;
  buf_.reset();
  cap_ = pos_ = end_ = whole_end_ = 0;
}

void CarrierInput::Trim() {
  ReleaseIfEmpty();
  const size_t have = Buffered();
  if (!buf_ || cap_ <= have + kTrimSlack) return;
  auto fresh = std::make_unique_for_overwrite<uint8_t[]>(have);
  std::memcpy(fresh.get(), buf_.get() + pos_, have);
  buf_ = std::move(fresh);
  whole_end_ = Whole();
  cap_ = end_ = have;
  pos_ = 0;
}

}  // namespace nv::tlsconf
