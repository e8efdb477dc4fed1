#include "client/auth/exchange.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "common/devicesign.h"
#include "common/encoding.h"
#include "common/gofmt.h"

namespace nv::auth {
namespace {

constexpr std::string_view kNetOK = "NET_OK";
constexpr std::string_view kAuthOK = "AUTH_OK";
constexpr std::string_view kAuthRenew = "AUTH_OK REAUTH_SOON";
constexpr std::string_view kDevOK = "DEV_OK";
constexpr std::string_view kChallenge = "CHALLENGE:";
constexpr size_t kDeviceRefusalCut = 32;

// Names the step of one challenge exchange, so the key-pair and device forms share the code.
struct ChallengeTexts {
  std::string_view claim;  // "KEYPAIR:" or "DEVICE:"
  std::string_view ok;     // "AUTH_OK" or "DEV_OK"
  std::string_view send_claim, read_challenge, decode, send_sig, read_reply, rejected;
  bool cut_refusal;
  std::string_view foreign;  // a challenge this key must not sign
};

constexpr ChallengeTexts kKeypairTexts{"KEYPAIR:",
                                       kAuthOK,
                                       "send pubkey",
                                       "read challenge",
                                       "decode challenge",
                                       "send sig",
                                       "read auth reply",
                                       "keypair auth rejected",
                                       false,
                                       "keypair challenge refused"};
constexpr ChallengeTexts kDeviceTexts{"DEVICE:",
                                      kDevOK,
                                      "send device key",
                                      "read device challenge",
                                      "device challenge decode",
                                      "send device sig",
                                      "read device reply",
                                      "device rejected",
                                      true,
                                      "device challenge refused"};

std::string_view Text(const std::vector<uint8_t>& b) { return AsString(b); }

// The server's payload as it appears inside an error: control characters escaped.
std::string Shown(std::string_view payload) { return EscapeForLog(payload); }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool AllDigits(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool IsHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

Error SendText(FrameConn& conn, std::string_view text) { return conn.WriteFrame(AsBytes(text)); }

Error NetworkExchange(FrameConn& conn, std::string_view networkID) {
  if (networkID.empty()) return Error();
  std::string msg = "NETWORK:" + std::string(networkID);
  if (Error e = SendText(conn, msg)) return Error::Wrap("send network id", e);
  auto reply = conn.ReadFrame();
  if (!reply.ok()) return Error::Wrap("read net response", reply.error());
  if (Text(*reply) != kNetOK) return Errorf("network rejected: {}", Shown(Text(*reply)));
  return Error();
}

std::string Refusal(const ChallengeTexts& t, std::string_view payload) {
  if (t.cut_refusal && payload.size() > kDeviceRefusalCut) {
    return fmt::format("{}: {}…", t.rejected, Shown(payload.substr(0, kDeviceRefusalCut)));
  }
  return fmt::format("{}: {}", t.rejected, Shown(payload));
}

Error ChallengeExchange(FrameConn& conn, const PrivateKey& priv, const ChallengeTexts& t) {
  std::string claim = std::string(t.claim) + PubKeyHex(priv);
  if (Error e = SendText(conn, claim)) return Error::Wrap(t.send_claim, e);

  auto challenge = conn.ReadFrame();
  if (!challenge.ok()) return Error::Wrap(t.read_challenge, challenge.error());
  std::string_view ctext = Text(*challenge);
  if (ctext.size() < kChallenge.size() || ctext.substr(0, kChallenge.size()) != kChallenge) {
    return Error::New(Refusal(t, ctext));
  }
  auto raw = DecodeHexGo(ctext.substr(kChallenge.size()));
  if (!raw.ok()) return Error::Wrap(t.decode, raw.error());
  std::string_view msg = AsString(*raw);
  if (std::string why = ForeignSignedTextReason(msg); !why.empty()) {
    return Errorf("{}: it has the form of {}, which this key never signs for a tunnel server",
                  t.foreign, why);
  }

  auto sig = Sign(priv, msg);
  if (!sig) return Error::Wrap(t.send_sig, Error::New("ed25519: signing failed"));
  std::string reply_text = "SIG:" + HexEncode(std::span<const uint8_t>(*sig));
  if (Error e = SendText(conn, reply_text)) return Error::Wrap(t.send_sig, e);

  auto answer = conn.ReadFrame();
  if (!answer.ok()) return Error::Wrap(t.read_reply, answer.error());
  if (Text(*answer) != t.ok) return Error::New(Refusal(t, Text(*answer)));
  return Error();
}

}  // namespace

std::string ForeignSignedTextReason(std::string_view c) {
  if (c.starts_with("norvane-")) return "a device proof (\"norvane-...\")";
  if (c.starts_with("leave:")) return "a leave request (\"leave:...\")";
  // The device header's text: method, host, URI, time stamp and body digest on five lines.
  // Tolerate one final line feed and CR LF endings, as a lenient verifier might.
  std::string_view s = c;
  if (s.ends_with("\n")) s.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line.ends_with("\r")) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos || lines.size() > 5) break;
    start = nl + 1;
  }
  if (lines.size() == 5 && AllDigits(lines[3]) && IsHex64(lines[4])) {
    return "a signed request text";
  }
  return "";
}

Result<std::string> clientHandshakeToken(FrameConn& conn, std::string_view token) {
  if (Error e = SendText(conn, token)) return Error::Wrap("send token", e);
  auto reply = conn.ReadFrame();
  if (!reply.ok()) return Error::Wrap("read auth reply", reply.error());
  std::string_view text = Text(*reply);
  if (text == kAuthOK) return std::string();
  if (text == kAuthRenew) {
    auto renewed = conn.ReadFrame();
    if (!renewed.ok()) return Error::Wrap("read renewed token", renewed.error());
    return std::string(Text(*renewed));
  }
  return Errorf("authentication rejected: {}", Shown(text));
}

Result<std::string> NetworkClientHandshake(FrameConn& conn, std::string_view networkID,
                                           std::string_view token) {
  if (Error e = NetworkExchange(conn, networkID)) return e;
  return clientHandshakeToken(conn, token);
}

Error NetworkKeypairClientHandshake(FrameConn& conn, std::string_view networkID,
                                    const PrivateKey& priv) {
  if (Error e = NetworkExchange(conn, networkID)) return e;
  return KeypairClientHandshake(conn, priv);
}

Error KeypairClientHandshake(FrameConn& conn, const PrivateKey& priv) {
  return ChallengeExchange(conn, priv, kKeypairTexts);
}

Error SendDeviceFrame(FrameConn& conn, const PrivateKey& priv) {
  return ChallengeExchange(conn, priv, kDeviceTexts);
}

bool IsFatalAuthMessage(std::string_view msg) {
  std::string m = Lower(msg);
  for (std::string_view needle :
       {"authentication rejected", "auth_err", "invalid or expired token", "token expired"}) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool IsFatalAuthError(const Error& err) { return err && IsFatalAuthMessage(err.Message()); }

bool IsDeviceRevokedMessage(std::string_view msg) {
  return Lower(msg).find("device revoked") != std::string::npos;
}

bool IsDeviceRevoked(const Error& err) { return err && IsDeviceRevokedMessage(err.Message()); }

bool IsKeyNotEnrolled(const Error& err) {
  return err && err.Message().find("public key not authorized") != std::string::npos;
}

}  // namespace nv::auth
