/*
 * Plays the server's half of the sign-in as a loop that reads a frame, picks the exchange by its
 * prefix and answers from the script. Network and device claims add to the outcome and lead to
 * another frame, while a key pair or a token completes it. A claimed key counts only after the
 * client has signed a challenge with it. A refusal is sent to the client and also returned as an
 * error, which ends the loop.
 */
#include "testing/nv-testserver/signin_server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/encoding.h"

namespace nv::testserver {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Error Send(auth::FrameConn& c, std::string_view text) { return c.WriteFrame(AsBytes(text)); }

// Both paths return an error, so returning this call's result ends the sign-in. A failed write
// takes precedence over the refusal text.
Error Refuse(auth::FrameConn& c, std::string_view text) {
  if (Error e = Send(c, text)) return e;
  return Errorf("refused: {}", text);
}

// Sends a challenge and checks the "SIG:" answer; an error is either an I/O failure or the
// refusal that was sent.
Error Challenge(auth::FrameConn& c, const SignInScript& s, const std::vector<uint8_t>& pub) {
  std::string challenge;
  if (s.challenge_override) {
    challenge = *s.challenge_override;
  } else {
    challenge.resize(32);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(challenge.data()), 32) != 1) {
      return Error::New("random source failed");
    }
  }
  // The challenge travels as hex, 64 digits for 32 random bytes, but the signature is checked over
  // the raw bytes.
  if (Error e = Send(c, "CHALLENGE:" + HexEncode(challenge))) return e;
  auto reply = c.ReadFrame();
  if (!reply.ok()) return reply.error();
  std::string_view text = AsString(*reply);
  if (!text.starts_with("SIG:")) return Refuse(c, s.bad_signature);
  auto sig = HexDecode(text.substr(4));
  // A good answer is "SIG:" and 128 hex digits, which decode to 64 bytes. Bad hex, a wrong length
  // and a wrong signature all get the same refusal.
  if (!sig || sig->size() != 64 || !VerifyEd25519(AsString(pub), challenge, AsString(*sig))) {
    return Refuse(c, s.bad_signature);
  }
  return Error();
}

std::optional<std::vector<uint8_t>> PubFromClaim(std::string_view hex) {
  auto pub = HexDecode(hex);
  if (!pub || pub->size() != 32) return std::nullopt;
  return pub;
}

}  // namespace

bool VerifyEd25519(std::string_view pub32, std::string_view msg, std::string_view sig64) {
  if (pub32.size() != 32 || sig64.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(pub32.data()), 32),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so OpenSSL requires a null digest here and the one-shot verify
  // call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a valid signature; a mismatch gives 0 and other failures may be negative, so the
  // result is not used as a boolean.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig64.data()), 64,
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

Result<SignInOutcome> ServeSignIn(auth::FrameConn& conn, const SignInScript& s) {
  SignInOutcome out;
  bool first = true;
  for (;;) {
    auto frame = conn.ReadFrame();
    if (!frame.ok()) return frame.error();
    std::string text(AsString(*frame));
    // The client's first frame is read before this answer, but its content plays no part.
    if (first && s.refuse_all) return Refuse(conn, *s.refuse_all);
    first = false;

    if (text.starts_with("NETWORK:")) {
      std::string id = text.substr(8);
      if (!s.networks.empty() && !s.networks.count(id)) return Refuse(conn, s.network_refusal);
      out.network = id;
      if (Error e = Send(conn, "NET_OK")) return e;
      continue;
    }
    if (text.starts_with("KEYPAIR:")) {
      // The script's sets hold lower-case hex, so a key sent as "AB..." is looked up as "ab...".
      std::string hex = Lower(text.substr(8));
      auto pub = PubFromClaim(hex);
      if (!pub || !s.keypairs.count(hex)) return Refuse(conn, s.keypair_unknown);
      if (Error e = Challenge(conn, s, *pub)) return e;
      out.keypair = hex;
      if (Error e = Send(conn, "AUTH_OK")) return e;
      return out;
    }
    if (text.starts_with("DEVICE:")) {
      std::string hex = Lower(text.substr(7));
      auto pub = PubFromClaim(hex);
      // The revoked set is checked first, so it wins even when any device is accepted or the key
      // is also listed in devices.
      if (pub && s.revoked_devices.count(hex)) return Refuse(conn, s.device_revoked);
      if (!pub || (!s.accept_any_device && !s.devices.count(hex))) {
        return Refuse(conn, s.device_unknown);
      }
      if (Error e = Challenge(conn, s, *pub)) return e;
      // The key is recorded only after the proof, which lets the require_device check trust a
      // non-empty value.
      out.device = hex;
      if (Error e = Send(conn, "DEV_OK")) return e;
      continue;
    }
    // Anything else is the token.
    if (s.require_device && out.device.empty()) return Refuse(conn, s.token_refusal);
    // The whole frame is compared exactly, with no trimming. With an empty set any text passes,
    // including a frame with an unknown prefix.
    if (!s.tokens.empty() && !s.tokens.count(text)) return Refuse(conn, s.token_refusal);
    out.token = text;
    if (s.renew_token) {
      // A renewal takes two frames: the status first, then the new token alone. The outcome keeps
      // the token that the client sent.
      if (Error e = Send(conn, "AUTH_OK REAUTH_SOON")) return e;
      if (Error e = Send(conn, *s.renew_token)) return e;
      out.renewed = true;
    } else if (Error e = Send(conn, "AUTH_OK")) {
      return e;
    }
    return out;
  }
}

}  // namespace nv::testserver
