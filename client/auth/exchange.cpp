#include "client/auth/exchange.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <utility>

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

std::string Refusal(const ChallengeTexts& t, std::string_view payload) {
  if (t.cut_refusal && payload.size() > kDeviceRefusalCut) {
    return fmt::format("{}: {}…", t.rejected, Shown(payload.substr(0, kDeviceRefusalCut)));
  }
  return fmt::format("{}: {}", t.rejected, Shown(payload));
}

PayloadStep Read(std::string send) { return {std::move(send), PayloadStep::Then::kRead, {}}; }
PayloadStep Done() { return {std::nullopt, PayloadStep::Then::kDone, {}}; }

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

Error RunSteps(FrameConn& conn, PayloadSteps& steps) {
  PayloadStep step = steps.Start();
  for (;;) {
    if (step.send) {
      if (Error e = conn.WriteFrame(AsBytes(*step.send))) return steps.SendFailed(e);
    }
    if (step.then == PayloadStep::Then::kDone) return Error();
    if (step.then == PayloadStep::Then::kFail) return step.err;
    auto payload = conn.ReadFrame();
    if (!payload.ok()) return steps.ReadFailed(payload.error());
    step = steps.Feed(*payload);
  }
}

Exchange Exchange::Token(std::string_view networkID, std::string_view token) {
  Exchange x(Kind::kToken, networkID);
  x.token_ = std::string(token);
  return x;
}

Exchange Exchange::Keypair(std::string_view networkID, const PrivateKey& priv) {
  Exchange x(Kind::kKeypair, networkID);
  x.priv_ = priv;
  return x;
}

Exchange Exchange::Device(const PrivateKey& priv) {
  Exchange x(Kind::kDevice, "");
  x.priv_ = priv;
  return x;
}

PayloadStep Exchange::Start() {
  if (network_.empty()) return main();
  stage_ = Stage::kNetAnswer;
  return Read("NETWORK:" + network_);
}

PayloadStep Exchange::main() {
  if (kind_ == Kind::kToken) {
    stage_ = Stage::kTokenAnswer;
    return Read(token_);
  }
  const ChallengeTexts& t = kind_ == Kind::kKeypair ? kKeypairTexts : kDeviceTexts;
  stage_ = Stage::kChallenge;
  return Read(std::string(t.claim) + PubKeyHex(priv_));
}

PayloadStep Exchange::fail(Error e) {
  stage_ = Stage::kEnded;
  return {std::nullopt, PayloadStep::Then::kFail, std::move(e)};
}

PayloadStep Exchange::Feed(std::span<const uint8_t> payload) {
  std::string_view text = AsString(payload);
  const ChallengeTexts& t = kind_ == Kind::kKeypair ? kKeypairTexts : kDeviceTexts;
  switch (stage_) {
    case Stage::kNetAnswer:
      if (text != kNetOK) return fail(Errorf("network rejected: {}", Shown(text)));
      return main();
    case Stage::kTokenAnswer:
      if (text == kAuthOK) {
        stage_ = Stage::kEnded;
        return Done();
      }
      if (text == kAuthRenew) {
        stage_ = Stage::kRenewed;
        return {};
      }
      return fail(Errorf("authentication rejected: {}", Shown(text)));
    case Stage::kRenewed:
      // Taken as it comes, unchecked: the driver stores and publishes it.
      renewed_ = std::string(text);
      stage_ = Stage::kEnded;
      return Done();
    case Stage::kChallenge: {
      if (text.size() < kChallenge.size() || text.substr(0, kChallenge.size()) != kChallenge) {
        return fail(Error::New(Refusal(t, text)));
      }
      auto raw = DecodeHexGo(text.substr(kChallenge.size()));
      if (!raw.ok()) return fail(Error::Wrap(t.decode, raw.error()));
      std::string_view msg = AsString(*raw);
      if (std::string why = ForeignSignedTextReason(msg); !why.empty()) {
        return fail(Errorf(
            "{}: it has the form of {}, which this key never signs for a tunnel server",
            t.foreign, why));
      }
      auto sig = Sign(priv_, msg);
      if (!sig) return fail(Error::Wrap(t.send_sig, Error::New("ed25519: signing failed")));
      stage_ = Stage::kReply;
      return Read("SIG:" + HexEncode(std::span<const uint8_t>(*sig)));
    }
    case Stage::kReply:
      if (text != t.ok) return fail(Error::New(Refusal(t, text)));
      stage_ = Stage::kEnded;
      return Done();
    case Stage::kEnded:
      break;
  }
  return fail(Error::New("sign-in exchange fed after its end"));
}

Error Exchange::SendFailed(const Error& err) {
  const ChallengeTexts& t = kind_ == Kind::kKeypair ? kKeypairTexts : kDeviceTexts;
  const Stage at = std::exchange(stage_, Stage::kEnded);
  switch (at) {
    case Stage::kNetAnswer:
      return Error::Wrap("send network id", err);
    case Stage::kTokenAnswer:
      return Error::Wrap("send token", err);
    case Stage::kChallenge:
      return Error::Wrap(t.send_claim, err);
    case Stage::kReply:
      return Error::Wrap(t.send_sig, err);
    case Stage::kRenewed:
    case Stage::kEnded:
      break;
  }
  return err;
}

Error Exchange::ReadFailed(const Error& err) {
  const ChallengeTexts& t = kind_ == Kind::kKeypair ? kKeypairTexts : kDeviceTexts;
  const Stage at = std::exchange(stage_, Stage::kEnded);
  switch (at) {
    case Stage::kNetAnswer:
      return Error::Wrap("read net response", err);
    case Stage::kTokenAnswer:
      return Error::Wrap("read auth reply", err);
    case Stage::kRenewed:
      return Error::Wrap("read renewed token", err);
    case Stage::kChallenge:
      return Error::Wrap(t.read_challenge, err);
    case Stage::kReply:
      return Error::Wrap(t.read_reply, err);
    case Stage::kEnded:
      break;
  }
  return err;
}

Result<std::string> clientHandshakeToken(FrameConn& conn, std::string_view token) {
  return NetworkClientHandshake(conn, "", token);
}

Result<std::string> NetworkClientHandshake(FrameConn& conn, std::string_view networkID,
                                           std::string_view token) {
  Exchange x = Exchange::Token(networkID, token);
  if (Error e = RunSteps(conn, x)) return e;
  return x.Renewed();
}

Error NetworkKeypairClientHandshake(FrameConn& conn, std::string_view networkID,
                                    const PrivateKey& priv) {
  Exchange x = Exchange::Keypair(networkID, priv);
  return RunSteps(conn, x);
}

Error KeypairClientHandshake(FrameConn& conn, const PrivateKey& priv) {
  return NetworkKeypairClientHandshake(conn, "", priv);
}

Error SendDeviceFrame(FrameConn& conn, const PrivateKey& priv) {
  Exchange x = Exchange::Device(priv);
  return RunSteps(conn, x);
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
