// libFuzzer target: Conn::ReadFrame over arbitrary bytes.
//
// Input: byte 0 picks the options (bit 0 sequencing, bits 1-2 obfuscator none/padding/adaptive/
// noise, bit 3 sealed mode, bits 4-7 the largest read the stream returns at once, so frames
// arrive in pieces). In raw mode the rest is the byte stream as it is. In sealed mode the rest is
// a list of records [u16 big-endian n][n bytes]: records with the top bit of n clear are sealed
// with the connection's key into proper frames, so the fuzzer reaches the sequence, obfuscator,
// ping and pong handling behind the authentication; records with the top bit set go in raw.
// The reader must end every input with an error, never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/crypto/cipher.h"
#include "client/obfs/noise.h"
#include "client/obfs/obfs.h"
#include "client/obfs/padding.h"
#include "client/tunnel/conn.h"

namespace {

using namespace nv;

// Reads come from a fixed buffer in pieces of at most `chunk` bytes; writes (pongs) vanish.
class MemConn : public net::StreamConn {
 public:
  MemConn(std::vector<uint8_t> data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  net::IoResult Read(std::span<uint8_t> b) override {
    if (closed_) return {0, ErrClosed};
    if (pos_ >= data_.size()) return {0, ErrEOF};
    size_t n = std::min({b.size(), data_.size() - pos_, chunk_});
    std::copy(data_.begin() + pos_, data_.begin() + pos_ + n, b.begin());
    pos_ += n;
    return {n, {}};
  }
  net::IoResult Write(std::span<const uint8_t> b) override {
    if (closed_) return {0, ErrClosed};
    return {b.size(), {}};
  }
  Error Close() override {
    closed_ = true;
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(Time) override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }

 private:
  std::vector<uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
};

const std::shared_ptr<crypto::Cipher>& TheCipher() {
  static auto c = *crypto::Cipher::NewChaCha20(std::vector<uint8_t>(32, 0x5a));
  return c;
}

obfs::ObfuscatorPtr Obfuscator(int kind, rt::Clock& clock) {
  switch (kind) {
    case 1:
      return std::make_shared<obfs::Padding>();
    case 2:
      return std::make_shared<obfs::AdaptivePadding>();
    case 3: {
      auto n = std::make_shared<obfs::Noise>();
      n->clock = &clock;
      return n;
    }
    default:
      return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t opts = data[0];
  const bool seq = opts & 1;
  const int obfs_kind = (opts >> 1) & 3;
  const bool sealed = opts & 8;
  const size_t chunk = size_t(1) << ((opts >> 4) & 0x0f);  // 1 .. 32768
  std::span<const uint8_t> rest(data + 1, size - 1);

  std::vector<uint8_t> stream;
  if (!sealed) {
    stream.assign(rest.begin(), rest.end());
  } else {
    while (rest.size() >= 2) {
      size_t n = (size_t(rest[0]) << 8) | rest[1];
      bool raw = n & 0x8000;
      n &= 0x7fff;
      rest = rest.subspan(2);
      n = std::min(n, rest.size());
      auto rec = rest.first(n);
      rest = rest.subspan(n);
      if (raw) {
        stream.insert(stream.end(), rec.begin(), rec.end());
        continue;
      }
      auto s = TheCipher()->Encrypt(rec);
      if (!s.ok()) continue;
      uint32_t l = uint32_t(s->size());
      uint8_t h[4] = {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)};
      stream.insert(stream.end(), h, h + 4);
      stream.insert(stream.end(), s->begin(), s->end());
    }
  }

  // Per input, and never advanced: a noise sender starts but never fires, and its timers go
  // with the clock (declared before the connection, so it outlives it).
  rt::FakeClock clock;
  auto conn = tunnel::Conn::NewConn(std::make_shared<MemConn>(std::move(stream), chunk),
                                    TheCipher(), clock);
  if (seq) conn->WithSequencing();
  if (auto o = Obfuscator(obfs_kind, clock)) conn->WithObfs(o);
  // Every stream ends (EOF at the latest), so the loop always finishes.
  for (;;) {
    auto p = conn->ReadFrame();
    if (!p.ok()) break;
    if (p->size() > tunnel::kMaxFrame) __builtin_trap();
  }
  if (!conn->Done().Fired()) __builtin_trap();  // every failure but a timeout closes
  conn->Close();
  return 0;
}
