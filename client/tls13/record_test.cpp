// The record layer and the established connection, driven by a scripted peer that seals records
// by hand: fragmentation, padding, limits, faults and the alerts they produce.
#include <gtest/gtest.h>

#include <cstring>

#include "client/tls13/conn.h"
#include "client/tls13/testutil/testutil.h"

namespace nv::tls13 {
namespace {

const CipherSuite kSuite = *LookupSuite(kTlsAes128GcmSha256);
// One secret per direction, and different ones, so that a mix-up of the two fails to authenticate.
const Bytes kToUs(32, 0xa1), kToPeer(32, 0xb2);

// Hands out at most one byte per Read, so every record arrives in pieces.
class Trickle : public net::StreamConn {
 public:
  explicit Trickle(net::StreamConnPtr c) : c_(std::move(c)) {}
  // Needs a non-empty span, since first(1) of an empty one is undefined.
  net::IoResult Read(std::span<uint8_t> b) override { return c_->Read(b.first(1)); }
  net::IoResult Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Error Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }

 private:
  net::StreamConnPtr c_;
};

// Puts the connection under test on one end of a socket pair and a hand-driven peer on the other:
// `seal` protects what the peer sends, `peer` opens what the connection answers. A test drives
// both from one thread, so records wait in the socket until ReadAll or AlertSeen takes them.
struct Scripted {
  std::shared_ptr<TlsConn> conn;  // ours
  net::StreamConnPtr peer_raw;
  std::unique_ptr<Protection> seal = std::make_unique<Protection>(kSuite, kToUs);
  std::unique_ptr<RecordLayer> peer;  // reads what we send

  explicit Scripted(bool trickle = false) {
    auto [a, b] = testutil::SocketPair();
    // If an expected record never comes, the read ends with an error after ten seconds instead of
    // blocking the test.
    a->SetDeadline(Clock_t::now() + std::chrono::seconds(10));
    b->SetDeadline(Clock_t::now() + std::chrono::seconds(10));
    net::StreamConnPtr ours = trickle ? std::make_shared<Trickle>(a) : a;
    auto rl = std::make_unique<RecordLayer>(ours);
    // The keys mirror the peer's: the connection reads with the secret that `seal` uses and writes
    // with the one that `peer` reads with.
    rl->SetReadKey(kSuite, kToUs);
    rl->SetWriteKey(kSuite, kToPeer);
    conn = std::make_shared<TlsConn>(std::move(rl), kSuite, true, ConnectionInfo{});
    peer_raw = b;
    peer = std::make_unique<RecordLayer>(b);
    peer->SetReadKey(kSuite, kToPeer);
  }

  // Seals `inner` (content + type + padding, as given) into one record and sends it.
  void SendInner(const Bytes& inner) {
    Bytes rec(5 + inner.size() + kAeadTagLen);
    size_t clen = inner.size() + kAeadTagLen;
    rec[0] = kApplicationData, rec[1] = 3, rec[2] = 3;
    rec[3] = uint8_t(clen >> 8), rec[4] = uint8_t(clen);
    std::memcpy(rec.data() + 5, inner.data(), inner.size());
    uint8_t nonce[kAeadNonceLen];
    seal->Nonce(nonce);
    // A failed ASSERT leaves only this function, and the test that called it goes on.
    ASSERT_TRUE(seal->aead().Seal(nonce, ByteView(rec).first(5),
                                  std::span<uint8_t>(rec.data() + 5, inner.size()),
                                  rec.data() + 5 + inner.size()));
    // The number has to follow the receiver's count, or the next record would fail to
    // authenticate.
    seal->Advance();
    ASSERT_FALSE(net::WriteAll(*peer_raw, rec).err);
  }
  // Lays out the inner plaintext as content, then type, then zeros, which is the order Read undoes
  // from the end.
  void Send(uint8_t type, const Bytes& content, size_t padding = 0) {
    Bytes inner = content;
    inner.push_back(type);
    inner.resize(inner.size() + padding, 0);
    SendInner(inner);
  }
  // The alert we sent, or -1.
  int AlertSeen() {
    Record r;
    Failure f;
    // Records ahead of the alert are skipped, and the loop ends when the connection closes or the
    // deadline passes. The second payload byte is the alert's description, the first its level.
    while (peer->Read(r, f)) {
      if (r.type == kAlertRecord && r.payload.size() == 2) return r.payload[1];
    }
    return -1;
  }
  // Returns the data and the final error as one text, "hello world|EOF" for instance, so a test
  // checks both in one comparison. Bytes that arrive with an error are kept.
  std::string ReadAll() {
    std::string out;
    uint8_t buf[100];
    for (;;) {
      auto r = conn->Read(buf);
      out.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) return out + "|" + r.err.Message();
    }
  }
};

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Records, FragmentedAndPaddedRecordsReassemble) {
  Scripted s(/*trickle=*/true);
  // A 13-byte message: a 4-byte header that announces 9 bytes, then the 9 bytes.
  Bytes nst = {kNewSessionTicket, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  // Two tickets in one record, then a ticket split over two records, then padded data.
  Bytes two = nst;
  two.insert(two.end(), nst.begin(), nst.end());
  s.Send(kHandshake, two);
  // The cut after 6 bytes leaves the header and two bytes of body in one record and the other
  // seven in the next, so the message has to be joined across records.
  s.Send(kHandshake, Bytes(nst.begin(), nst.begin() + 6));
  s.Send(kHandshake, Bytes(nst.begin() + 6, nst.end()));
  s.Send(kApplicationData, Str("hello"), 300);
  s.Send(kApplicationData, {}, 0);  // empty data records are allowed
  s.Send(kApplicationData, Str(" world"));
  // A close_notify alert ends the stream in order, which the reader sees as plain EOF.
  s.Send(kAlertRecord, {1, 0});
  EXPECT_EQ(s.ReadAll(), "hello world|EOF");
}

TEST(Records, FaultsEndTheConnectionWithTheRightAlert) {
  struct Case {
    const char* name;
    std::function<void(Scripted&)> send;
    std::string err;
    int alert;  // -1: none expected
  };
  std::vector<Case> cases = {
      {"bad MAC",
       [](Scripted& s) {
         s.seal->Advance();  // wrong sequence number: the tag no longer authenticates
         s.Send(kApplicationData, Str("x"));
       },
       "tls: bad record MAC", 20},
      {"oversized plaintext", [](Scripted& s) { s.Send(kApplicationData, Bytes(16385, 1)); },
       "tls: oversized record received", 22},
      {"only padding", [](Scripted& s) { s.SendInner(Bytes(10, 0)); },
       "tls: protected record without content type", 10},
      {"KeyUpdate mid-record",
       [](Scripted& s) {
         // The KeyUpdate is complete after five bytes, but two more follow in the same record.
         // Keys change right after a KeyUpdate, so nothing may come behind it under the old key.
         s.Send(kHandshake, {kKeyUpdate, 0, 0, 1, 0, kNewSessionTicket, 0});
       },
       "tls: KeyUpdate not at a record boundary", 10},
      {"malformed KeyUpdate",
       [](Scripted& s) {
         // The last byte may only be 0 or 1 in TLS 1.3, so 7 is a decode error, alert 50.
         s.Send(kHandshake, {kKeyUpdate, 0, 0, 1, 7});
       },
       "tls: malformed KeyUpdate", 50},
      {"handshake message in the wrong place",
       [](Scripted& s) {
         s.Send(kHandshake, {kServerHello, 0, 0, 0});
       },
       "tls: unexpected post-handshake message type 2", 10},
      {"peer's fatal alert",
       [](Scripted& s) {
         // Fatal alert 40 comes from the peer, so the connection reports it as a remote error.
         s.Send(kAlertRecord, {2, 40});
       },
       "remote error: tls: handshake failure", -1},
      {"data inside a split handshake message",
       [](Scripted& s) {
         // The header announces nine bytes and only one follows, so the message is still open when
         // the data record arrives.
         s.Send(kHandshake, {kNewSessionTicket, 0, 0, 9, 0});
         s.Send(kApplicationData, Str("x"));
       },
       "tls: application data inside a handshake message", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new connection, because a fault stays with the connection it happened on.
    Scripted s;
    c.send(s);
    EXPECT_EQ(s.ReadAll(), "|" + c.err);
    // A second read reports the same error without touching the stream.
    uint8_t b[4];
    EXPECT_EQ(s.conn->Read(b).err.Message(), c.err);
    // With -1 nothing is checked about alerts; the case does not prove that none was sent.
    if (c.alert >= 0) {
      EXPECT_EQ(s.AlertSeen(), c.alert);
    }
  }
}

TEST(Records, KeyUpdateSwitchesKeysBothWays) {
  Scripted s;
  s.Send(kHandshake, {kKeyUpdate, 0, 0, 1, 1});  // update_requested
  // The KeyUpdate itself still goes out under the old secret, and everything after it needs the
  // next one. The new Protection also starts its sequence number at 0.
  s.seal = std::make_unique<Protection>(kSuite, NextTrafficSecret(kSuite.hash, kToUs));
  s.Send(kApplicationData, Str("new key"));
  uint8_t buf[32];
  auto r = s.conn->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "new key");
  // We answered with our own KeyUpdate, sealed under the old key, then switched.
  Record rec;
  Failure f;
  ASSERT_TRUE(s.peer->Read(rec, f)) << f.err.Message();
  // The final 0 means that no update is asked for in return, so the exchange stops after one
  // answer.
  EXPECT_EQ(Bytes(rec.payload.begin(), rec.payload.end()), (Bytes{kKeyUpdate, 0, 0, 1, 0}));
  // The peer may switch only after it has read the answer, which was sealed under the old secret.
  s.peer->SetReadKey(kSuite, NextTrafficSecret(kSuite.hash, kToPeer));
  ASSERT_FALSE(s.conn->Write(Str("after")).err);
  ASSERT_TRUE(s.peer->Read(rec, f)) << f.err.Message();
  EXPECT_EQ(std::string(rec.payload.begin(), rec.payload.end()), "after");
}

// Uses two bare record layers without a TlsConn, so only the splitting in Write is tested.
TEST(Records, WritesHonourThePeersRecordSizeLimit) {
  auto [a, b] = testutil::SocketPair();
  RecordLayer w(a);
  w.SetWriteKey(kSuite, kToPeer);
  w.set_max_plaintext(99);
  RecordLayer r(b);
  r.SetReadKey(kSuite, kToPeer);
  ASSERT_FALSE(w.Write(kApplicationData, Bytes(1000, 7)));
  size_t got = 0, records = 0;
  while (got < 1000) {
    // The payload points into the reader's buffer and is good only until the next Read, so just
    // its size is kept.
    Record rec;
    Failure f;
    ASSERT_TRUE(r.Read(rec, f));
    EXPECT_LE(rec.payload.size(), 99u);
    got += rec.payload.size();
    ++records;
  }
  // 1000 bytes at 99 per record make ten full records, 990 bytes, and a last one of 10.
  EXPECT_EQ(records, 11u);
}

}  // namespace
}  // namespace nv::tls13
