// Bad input from the far end: every malformed frame ends the connection with the exact error,
// recorded as "read: <error>", and later calls fail cleanly.
#include <gtest/gtest.h>

#include "client/obfs/padding.h"
#include "client/tunnel/conn.h"
#include "client/tunnel/testutil.h"
#include "common/test_names.h"

namespace nv::tunnel {
namespace {

using testing::Bytes;
using testing::RawPeer;

// Feeds a live connection one malformed input per table row and checks how it dies. The test sends
// a valid frame first, so that the sequence counter and buffers are already in use, then the row's
// bytes, and optionally ends the stream. A row passes only if the read returns its exact text, the
// close cause carries the same text, and later reads and writes report a closed connection.
struct BadCase {
  const char* name;
  // Writes the bad input to the peer end; closes the peer afterwards when `then_close`.
  std::function<std::vector<uint8_t>(RawPeer&)> input;
  // Needed where the input stops short: with the stream left open, the reader would wait for the
  // missing bytes instead of failing.
  bool then_close;
  bool seq;
  bool padding;
  const char* err;
  // Failure messages name the case instead of dumping its bytes.
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

// Encodes the length big-endian, as the wire frame has it: 65537 becomes 00 01 00 01.
std::vector<uint8_t> Header(uint32_t l) {
  return {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)};
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The three flags in each row are then_close, seq and padding. The sequence rows expect 1 because
// the good frame used 0. A stream that ends before the first body byte gives plain EOF, and one
// that ends inside a header or body gives unexpected EOF. In padding_real_len the bytes 0, 5
// announce five bytes, but only three follow.
const BadCase kCases[] = {
    {"length_over_limit", [](RawPeer&) { return Cat(Header(65537), std::vector<uint8_t>(64)); },
     false, false, false, "tunnel: frame too large: 65537"},
    {"length_max_u32", [](RawPeer&) { return Header(0xFFFFFFFF); }, false, false, false,
     "tunnel: frame too large: 4294967295"},
    {"length_zero", [](RawPeer&) { return Header(0); }, false, false, false,
     "chacha20: ciphertext too short"},
    {"length_eleven", [](RawPeer&) { return Cat(Header(11), std::vector<uint8_t>(11)); }, false,
     false, false, "chacha20: ciphertext too short"},
    {"forged_body",
     [](RawPeer&) { return Cat(Header(100), testing::Pattern(100)); }, false, false, false,
     "chacha20poly1305: message authentication failed"},
    {"flipped_tag_bit",
     [](RawPeer& p) {
       // The tag comes last in a frame, so this flips one of its bits while length, nonce and
       // ciphertext stay valid.
       auto f = p.Frame(Bytes("hello"));
       f.back() ^= 1;
       return f;
     },
     false, false, false, "chacha20poly1305: message authentication failed"},
    {"other_key",
     [](RawPeer&) {
       // Needs no stream, as it only builds a well-formed frame under a different key.
       RawPeer other(nullptr, testing::TestCipher(0x77));
       return other.Frame(Bytes("hello"));
     },
     false, false, false, "chacha20poly1305: message authentication failed"},
    {"truncated_header", [](RawPeer&) { return std::vector<uint8_t>{0, 0}; }, true, false, false,
     "unexpected EOF"},
    {"truncated_body",
     [](RawPeer& p) {
       // The header still announces 40 bytes (12 of text plus 28 of overhead), but only 35 arrive.
       auto f = p.Frame(Bytes("hello, world"));
       f.resize(f.size() - 5);
       return f;
     },
     true, false, false, "unexpected EOF"},
    {"header_then_end", [](RawPeer&) { return Header(40); }, true, false, false, "EOF"},
    {"end_of_stream", [](RawPeer&) { return std::vector<uint8_t>{}; }, true, false, false, "EOF"},
    {"no_sequence_prefix", [](RawPeer& p) { return p.Frame(Bytes("abc")); }, false, true, false,
     "frame too short for sequence counter"},
    {"sequence_skips", [](RawPeer& p) { return p.Frame(RawPeer::WithSeq(2, Bytes("a"))); },
     false, true, false, "sequence mismatch: got 2 expected 1 (replay?)"},
    {"sequence_replayed", [](RawPeer& p) { return p.Frame(RawPeer::WithSeq(0, Bytes("a"))); },
     false, true, false, "sequence mismatch: got 0 expected 1 (replay?)"},
    {"padding_too_short", [](RawPeer& p) { return p.Frame(std::vector<uint8_t>{7}); }, false,
     false, true, "obfs/padding: frame too short (1 bytes)"},
    {"padding_real_len",
     [](RawPeer& p) { return p.Frame(std::vector<uint8_t>{0, 5, 1, 2, 3}); }, false, false, true,
     "obfs/padding: real_len 5 exceeds frame size 5"},
};

class ConnBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(ConnBadInput, EndsTheConnectionWithTheExactError) {
  const auto& tc = GetParam();
  auto [ra, rb] = testing::RawTcpPair();
  auto cipher = testing::TestCipher();
  auto b = Conn::NewConn(rb, cipher);
  if (tc.seq) b->WithSequencing();
  if (tc.padding) b->WithObfs(std::make_shared<obfs::Padding>());
  RawPeer peer(ra, cipher);

  // One good frame first: bad input must also be caught mid-stream.
  auto good = Bytes("good");
  // Wrapped before the sequence number is prepended, because the reader strips the number first
  // and then unwraps.
  if (tc.padding) good = *obfs::Padding().Wrap(good);
  peer.SendFrame(tc.seq ? RawPeer::WithSeq(0, good) : good);
  {
    auto p = b->ReadFrame();
    ASSERT_TRUE(p.ok()) << Text(p.error());
    EXPECT_EQ(p->str(), "good");
  }

  auto bytes = tc.input(peer);
  if (!bytes.empty()) peer.Send(bytes);
  // Closes only after the send, so the reader meets the partial bytes before the end of the
  // stream.
  if (tc.then_close) ra->Close();

  auto r = b->ReadFrame();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Text(r.error()), tc.err);
  EXPECT_TRUE(b->Done().Fired());
  EXPECT_EQ(Text(b->CloseCause()), std::string("read: ") + tc.err);
  if (std::string(tc.err).find("frame too large") != std::string::npos) {
    EXPECT_TRUE(r.error().Is(ErrFrameTooLarge));
  }
  EXPECT_EQ(b->ReadFrame().error(), ErrClosed);
  EXPECT_EQ(b->WriteFrame(Bytes("x")), ErrClosed);
}

INSTANTIATE_TEST_SUITE_P(Frames, ConnBadInput, ::testing::ValuesIn(kCases),
                         CaseName());

}  // namespace
}  // namespace nv::tunnel
