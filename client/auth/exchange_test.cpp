/*
 * Runs the token, keypair and device exchanges through their blocking functions against an
 * in-memory connection and checks both sides of each conversation. A test queues the server's
 * replies, makes one call, then compares the frames the client sent and the error text or renewed
 * token it got back. Error texts are mostly compared whole, because the classifiers tested at the
 * end work on that same wording. Further tests feed in challenges that must not be signed and a
 * refusal full of control characters.
 */
#include "client/auth/exchange.h"

#include <gtest/gtest.h>

#include <deque>

#include "common/encoding.h"

namespace nv::auth {
namespace {

// A scripted server: replies are handed out in order; a missing reply reads as end of stream.
class ScriptedConn : public FrameConn {
 public:
  // Copies the replies into a queue of its own, so reading from the connection never alters the
  // table row it was built from.
  explicit ScriptedConn(std::vector<std::string> replies)
      : replies_(replies.begin(), replies.end()) {}
  Error WriteFrame(std::span<const uint8_t> data) override {
    // A failed write is not recorded, so sent holds just the frames that went out. The error stays
    // set for later writes too.
    if (write_err) return write_err;
    sent.emplace_back(AsString(data));
    return Error();
  }
  Result<std::vector<uint8_t>> ReadFrame() override {
    // End of stream differs from a queued empty string, which is returned as an empty payload:
    // "renewed empty" succeeds with "", while "renewal cut off" fails with EOF.
    if (replies_.empty()) return ErrEOF;
    std::string r = replies_.front();
    replies_.pop_front();
    return std::vector<uint8_t>(r.begin(), r.end());
  }
  std::vector<std::string> sent;
  Error write_err;

 private:
  std::deque<std::string> replies_;
};

// RFC 8032 section 7.1, test 1: the signature of the empty message.
PrivateKey Rfc8032Key() {
  // 64 bytes in hex: the 32-byte seed, then the 32-byte public key. The second half is what the
  // KEYPAIR frame must show.
  auto k = ParsePrivateKeyHex(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // ASSERT_TRUE would not compile here, since gtest's fatal assertions need a function returning
  // void.
  EXPECT_TRUE(k.ok());
  return *k;
}
// Ed25519 signatures are deterministic, so the whole SIG frame can be compared with a fixed text.
constexpr std::string_view kRfcEmptySig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";
// RFC 8032 test 2: message 0x72.
constexpr std::string_view kRfcTest2Secret =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kRfcTest2Sig =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
    "8c387b2eaeb4302aeeb00d291612bb0c00";

TEST(TokenExchange, Table) {
  struct Case {
    std::string name, network;
    std::vector<std::string> replies;
    std::vector<std::string> want_sent;
    // An empty want_err means the exchange must succeed, and want_renewed is looked at only then.
    std::string want_renewed, want_err;
  };
  // The accepting reply is matched whole: one trailing space or line feed turns AUTH_OK into a
  // refusal. The expected "\\n" is a backslash and an n, the escaped form of the line feed the
  // server sent.
  std::vector<Case> cases = {
      {"accepted", "", {"AUTH_OK"}, {"tok"}, "", ""},
      {"no network frame for an empty id", "", {"AUTH_OK"}, {"tok"}, "", ""},
      {"network then token", "net-1", {"NET_OK", "AUTH_OK"}, {"NETWORK:net-1", "tok"}, "", ""},
      {"renewed", "", {"AUTH_OK REAUTH_SOON", "new-token"}, {"tok"}, "new-token", ""},
      {"renewed empty", "", {"AUTH_OK REAUTH_SOON", ""}, {"tok"}, "", ""},
      {"renewal cut off", "", {"AUTH_OK REAUTH_SOON"}, {"tok"}, "", "read renewed token: EOF"},
      {"AUTH_OK with a space is a refusal",
       "",
       {"AUTH_OK "},
       {"tok"},
       "",
       "authentication rejected: AUTH_OK "},
      {"AUTH_OK with a line feed is a refusal",
       "",
       {"AUTH_OK\n"},
       {"tok"},
       "",
       "authentication rejected: AUTH_OK\\n"},
      {"refused",
       "",
       {"invalid or expired token"},
       {"tok"},
       "",
       "authentication rejected: invalid or expired token"},
      {"no answer", "", {}, {"tok"}, "", "read auth reply: EOF"},
      {"network refused",
       "net-1",
       {"no such network"},
       {"NETWORK:net-1"},
       "",
       "network rejected: no such network"},
      {"network answer lost", "net-1", {}, {"NETWORK:net-1"}, "", "read net response: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn(c.replies);
    auto r = NetworkClientHandshake(conn, c.network, "tok");
    // Checked before the result so that failing cases are covered too: after "no such network" the
    // only frame is NETWORK:net-1, which shows the token was not sent.
    EXPECT_EQ(conn.sent, c.want_sent);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want_renewed);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want_err);
    }
  }
}

// The script has no replies, so an exchange that read on after a failed send would report EOF
// instead of the send error. One connection serves all four calls because a failed write changes
// nothing in it.
TEST(TokenExchange, SendFailures) {
  ScriptedConn conn({});
  conn.write_err = ErrClosed;
  EXPECT_EQ(NetworkClientHandshake(conn, "", "t").error().Message(),
            "send token: use of closed network connection");
  // With a network id the first send is the network frame, so the error names that step and not
  // the token.
  EXPECT_EQ(NetworkClientHandshake(conn, "n", "t").error().Message(),
            "send network id: use of closed network connection");
  EXPECT_EQ(KeypairClientHandshake(conn, Rfc8032Key()).Message(),
            "send pubkey: use of closed network connection");
  EXPECT_EQ(SendDeviceFrame(conn, Rfc8032Key()).Message(),
            "send device key: use of closed network connection");
}

TEST(ChallengeExchange, SignsTheDecodedChallenge) {
  PrivateKey key = Rfc8032Key();
  // An empty challenge is signed as the empty message: the RFC's vector.
  ScriptedConn conn({"CHALLENGE:", "AUTH_OK"});
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the exchange succeeded.
  ASSERT_FALSE(KeypairClientHandshake(conn, key));
  ASSERT_EQ(conn.sent.size(), 2u);
  EXPECT_EQ(conn.sent[0],
            "KEYPAIR:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(conn.sent[1], "SIG:" + std::string(kRfcEmptySig));

  // Upper-case challenge hex is read too.
  auto key2 = ParsePrivateKeyHex(kRfcTest2Secret);
  ASSERT_TRUE(key2.ok());
  // "72" must be decoded to the single byte 0x72 before signing; a signature over the two
  // characters would not match the vector.
  ScriptedConn dev({"CHALLENGE:72", "DEV_OK"});
  ASSERT_FALSE(SendDeviceFrame(dev, *key2));
  EXPECT_EQ(dev.sent[0], "DEVICE:" + PubKeyHex(*key2));
  EXPECT_EQ(dev.sent[1], "SIG:" + std::string(kRfcTest2Sig));
  // The digits of 72 have no case, so letters are needed here. Only acceptance is checked, not the
  // signature.
  ScriptedConn upper({"CHALLENGE:" + std::string("AB"), "DEV_OK"});
  EXPECT_FALSE(SendDeviceFrame(upper, *key2));
}

TEST(ChallengeExchange, Failures) {
  // Eight bytes over the 32 that a device refusal keeps: the error shows 32 of them and an
  // ellipsis. The case with exactly 32 bytes pins the boundary, where nothing is cut or added.
  std::string forty(40, 'x');
  struct Case {
    std::string name;
    bool device;
    std::vector<std::string> replies;
    std::string want;
  };
  // Keypair and device runs word the same failure differently, so each row fixes the flow as well
  // as the text. An accepting reply counts only in its own flow: DEV_OK ends a keypair exchange as
  // a refusal.
  std::vector<Case> cases = {
      {"no challenge",
       false,
       {"public key not authorized"},
       "keypair auth rejected: public key not authorized"},
      {"short prefix", false, {"CHALLENGE"}, "keypair auth rejected: CHALLENGE"},
      {"bad hex",
       false,
       {"CHALLENGE:zz"},
       "decode challenge: encoding/hex: invalid byte: U+007A 'z'"},
      {"odd hex",
       true,
       {"CHALLENGE:abc"},
       "device challenge decode: encoding/hex: odd length hex string"},
      {"challenge lost", false, {}, "read challenge: EOF"},
      {"reply lost", false, {"CHALLENGE:00"}, "read auth reply: EOF"},
      {"refused after sig",
       false,
       {"CHALLENGE:00", "AUTH_ERR bad signature"},
       "keypair auth rejected: AUTH_ERR bad signature"},
      {"device ok is not auth ok",
       false,
       {"CHALLENGE:00", "DEV_OK"},
       "keypair auth rejected: DEV_OK"},
      {"device challenge lost", true, {}, "read device challenge: EOF"},
      {"device reply lost", true, {"CHALLENGE:00"}, "read device reply: EOF"},
      {"device refusal cut to 32 bytes",
       true,
       {forty},
       "device rejected: " + std::string(32, 'x') + "…"},
      {"device refusal of 32 bytes kept",
       true,
       {std::string(32, 'y')},
       "device rejected: " + std::string(32, 'y')},
      {"device revoked",
       true,
       {"CHALLENGE:00", "device revoked"},
       "device rejected: device revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn(c.replies);
    Error e =
        c.device ? SendDeviceFrame(conn, Rfc8032Key()) : KeypairClientHandshake(conn, Rfc8032Key());
    EXPECT_EQ(e.Message(), c.want);
  }
}

TEST(ChallengeExchange, NetworkFirst) {
  ScriptedConn conn({"NET_OK", "CHALLENGE:00", "AUTH_OK"});
  EXPECT_FALSE(NetworkKeypairClientHandshake(conn, "n1", Rfc8032Key()));
  ASSERT_EQ(conn.sent.size(), 3u);
  EXPECT_EQ(conn.sent[0], "NETWORK:n1");
  EXPECT_TRUE(conn.sent[1].starts_with("KEYPAIR:"));
  // No NET_OK is queued: with an empty id the client must go straight to the key, or it would take
  // the challenge for the network answer.
  ScriptedConn none({"CHALLENGE:00", "AUTH_OK"});
  EXPECT_FALSE(NetworkKeypairClientHandshake(none, "", Rfc8032Key()));
  EXPECT_TRUE(none.sent[0].starts_with("KEYPAIR:"));
}

// Texts the identity key signs elsewhere: a server must not get them signed as a challenge.
TEST(ChallengeExchange, RefusesChallengesShapedLikeOtherSignedTexts) {
  std::string pub(64, 'a');
  std::string digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // The last two rows vary the request form: a line feed after the digest, CRLF line ends and an
  // upper-case digest must not get a text past the check.
  std::vector<std::string> hostile = {
      "norvane-enroll\n" + pub + "\n1700000000",
      "norvane-pair\n" + pub + "\n1700000000",
      "norvane-revoke\n" + pub,
      "leave:net-1",
      "GET\napi.example:8445\n/config\n1700000000\n" + digest,
      "POST\nh\n/x?y=1\n1700000000\n" + digest + "\n",
      "GET\r\nh\r\n/\r\n1\r\n" + std::string(64, 'F'),
  };
  for (const auto& text : hostile) {
    SCOPED_TRACE(text);
    EXPECT_NE(ForeignSignedTextReason(text), "");
    for (bool device : {false, true}) {
      // The text travels as hex, so the check has to look at the decoded bytes. AUTH_OK is queued
      // so that a client that did sign would still find an answer to read.
      ScriptedConn conn({"CHALLENGE:" + HexEncode(text), "AUTH_OK"});
      Error e =
          device ? SendDeviceFrame(conn, Rfc8032Key()) : KeypairClientHandshake(conn, Rfc8032Key());
      ASSERT_TRUE(e);
      EXPECT_TRUE(e.Message().starts_with(device
                                              ? "device challenge refused: it has the form of "
                                              : "keypair challenge refused: it has the form of "))
          << e.Message();
      // The one frame is the KEYPAIR or DEVICE announcement; a second would be the signature.
      EXPECT_EQ(conn.sent.size(), 1u) << "no SIG may be sent";
    }
  }
  // Near misses are ordinary challenges.
  for (std::string ok :
       {std::string("norvane"), std::string("GET\nh\n/\nnot-a-time\n") + digest,
        std::string("GET\nh\n/\n1\n") + digest + "\nextra", std::string(32, '\n')}) {
    EXPECT_EQ(ForeignSignedTextReason(ok), "") << ok;
  }
}

// Left raw, the line feed would let the server start a forged line in the client's log. The escape
// byte becomes the four visible characters \x1b, and the "[2J" after it stays as it is.
TEST(ChallengeExchange, HostileRefusalIsEscaped) {
  ScriptedConn conn({"nope\n2026/01/01 00:00:00 tun: connected \x1b[2J\r"});
  auto r = NetworkClientHandshake(conn, "", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "authentication rejected: nope\\n2026/01/01 00:00:00 tun: connected \\x1b[2J\\r");
}

TEST(Classifiers, Table) {
  struct Case {
    std::string text;
    bool fatal, revoked, not_enrolled;
  };
  // The rows pin how loosely each text is matched. Expired-token and revoked wordings match in any
  // case and behind other text, while "public key not authorized" must match in exact case. A
  // revoked device or a key that is not enrolled is not fatal, though both are refusals, and a
  // lost connection falls in no class.
  std::vector<Case> cases = {
      {"authentication rejected: whatever", true, false, false},
      {"keypair auth rejected: AUTH_ERR", true, false, false},
      {"device rejected: Invalid Or Expired Token", true, false, false},
      {"auth: keypair auth rejected: TOKEN EXPIRED", true, false, false},
      {"device rejected: Device Revoked by owner", false, true, false},
      {"keypair auth rejected: public key not authorized", false, false, true},
      {"keypair auth rejected: Public key not authorized", false, false, false},
      {"read auth reply: EOF", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Wraps the same text, so the message and error forms of a classifier must agree.
    Error e = Error::New(c.text);
    EXPECT_EQ(IsFatalAuthMessage(c.text), c.fatal);
    EXPECT_EQ(IsFatalAuthError(e), c.fatal);
    EXPECT_EQ(IsDeviceRevokedMessage(c.text), c.revoked);
    EXPECT_EQ(IsDeviceRevoked(e), c.revoked);
    EXPECT_EQ(IsKeyNotEnrolled(e), c.not_enrolled);
  }
  // An Error without a failure belongs to no class, so callers may classify a result without
  // testing it first.
  EXPECT_FALSE(IsFatalAuthError(Error()));
  EXPECT_FALSE(IsDeviceRevoked(Error()));
  EXPECT_FALSE(IsKeyNotEnrolled(Error()));
}

}  // namespace
}  // namespace nv::auth
