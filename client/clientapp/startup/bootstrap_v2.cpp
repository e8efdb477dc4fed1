// The device-key sign-in: proof of key possession sent with the credentials, then the
// configuration fetched with requests signed by the key alone.
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "client/auth/devicekey.h"
#include "client/clientapp/startup/bootstrap.h"
#include "client/jsonout/jsonout.h"
#include "common/devicesign.h"
#include "common/encoding.h"
#include "common/strings.h"

namespace nv::clientapp {
namespace {

using json = nlohmann::json;

// Together with the pause below this allows 15 times 2, or 30 seconds of waiting, plus the time
// the requests take.
constexpr int kConfigAttempts = 15;
constexpr auto kConfigPause = std::chrono::seconds(2);

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The signed text is three lines joined by '\n' without a final one: the fixed prefix, the public
// key in hex and the time in decimal. A failed signature gives an empty string.
std::string SignProof(const auth::PrivateKey& priv, int64_t ts) {
  auto sig =
      auth::Sign(priv, "norvane-enroll\n" + auth::PubKeyHex(priv) + "\n" + std::to_string(ts));
  return sig ? Base64Encode(std::span<const uint8_t>(*sig)) : std::string();
}

}  // namespace

// Sends credentials with a proof of the key if there are any, then repeats the signed
// configuration request until it gets a 200. An empty sleep function means real waiting.
Result<AuthBootstrapResult> authBootstrapV2(
    transport::Transport& tr, const std::string& addr, const AuthBootstrapRequest& req,
    const std::function<void(std::chrono::seconds)>& sleep) {
  // Parsed before anything is sent, so a bad key ends here without a request.
  auto priv = auth::ParsePrivateKeyHex(req.DeviceKey);
  if (!priv.ok()) return Error::Wrap("v2 sign-in needs a device key", priv.error());
  AuthBootstrapResult r;
  r.KeyFirst = true;
  bool admin = false;
  // With none of these set, the key is taken as already known and the code goes straight to the
  // configuration.
  if (!req.Email.empty() || !req.Password.empty() || !req.GoogleCredential.empty() ||
      req.Register) {
    // Read once, because the same value goes into the signature and into the "ts" field; two
    // readings could differ by a second.
    int64_t ts = NowUnix();
    // A google credential wins over register, and login is what remains when neither is set.
    bool google = !req.GoogleCredential.empty();
    bool login = !google && !req.Register;
    // Keys in byte order.
    jsonout::JsonOut b;
    b.BeginObject().Key("appVersion").String(req.AppVersion);
    b.Key("deviceName").String(req.DeviceName);
    b.Key("devicePub").String(auth::PubKeyHex(*priv));
    b.Key("deviceSig").String(SignProof(*priv, ts));
    // Email and password are written even when empty, while sessionId and totpCode appear only for
    // a login that has them.
    if (!google) b.Key("email").String(req.Email);
    if (google) b.Key("idToken").String(req.GoogleCredential);
    if (!google) b.Key("password").String(req.Password);
    b.Key("platform").String(req.Platform);
    if (login && !req.SessionID.empty()) b.Key("sessionId").String(req.SessionID);
    if (login && !req.TOTPCode.empty()) b.Key("totpCode").String(req.TOTPCode);
    b.Key("ts").Int(ts).EndObject();
    std::string path = google ? "/auth/v2/google" : login ? "/auth/v2/login" : "/auth/v2/register";
    auto a = bootstrapHTTPHeaders(tr, addr, "POST", path, {}, b.Text());
    if (!a.ok()) return a.error();
    if (a->status < 200 || a->status > 299) {
      return Errorf("v2 sign-in: HTTP {}: {}", a->status, TrimSpace(a->body));
    }
    // With exceptions turned off, broken JSON gives a discarded value, which the next line tests.
    json j = json::parse(a->body, nullptr, false);
    if (j.is_discarded() || !(j.is_object() || j.is_null())) {
      return Error::New("v2 sign-in response: invalid JSON answer");
    }
    // A null answer is treated as an empty object and so ends below as "returned no user".
    if (j.is_null()) j = json::object();
    int64_t userID = 0;
    bool twoFA = false;
    std::string sessionID;
    auto uid = j.find("userId");
    if (uid != j.end() && !uid->is_null()) {
      // A number with a fraction part, such as 42.0, is refused too.
      if (!uid->is_number_integer()) return Error::New("v2 sign-in response: bad \"userId\"");
      userID = uid->get<int64_t>();
    }
    for (auto [k, out] : {std::pair{"admin", &admin}, {"requires2FA", &twoFA}}) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_boolean()) return Errorf("v2 sign-in response: bad \"{}\"", k);
      *out = it->get<bool>();
    }
    if (auto it = j.find("sessionId"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return Error::New("v2 sign-in response: bad \"sessionId\"");
      sessionID = it->get<std::string>();
    }
    // Tested before the user id, as such an answer need not carry one. The fresh result leaves out
    // KeyFirst, so only the request for the second factor is reported.
    if (twoFA) {
      AuthBootstrapResult two;
      two.Requires2FA = true;
      two.SessionID = sessionID;
      return two;
    }
    if (userID == 0) return Error::New("v2 sign-in returned no user");
    r.UserID = userID;
    r.IsAdmin = admin;
  }
  // Placeholder that the first pass replaces.
  Result<BootstrapAnswer> last = Error::New("no attempt");
  for (int i = 0; i < kConfigAttempts; i++) {
    // Built anew for each attempt so that the signed time is current; after several pauses the
    // first one would be many seconds old.
    HeaderMap h{
        {"Norvane-Device", auth::SignDeviceRequest(*priv, "GET", addr, "/config", NowUnix(), {})}};
    last = bootstrapHTTPHeaders(tr, addr, "GET", "/config", h, std::nullopt);
    if (last.ok() && last->status == 200) break;
    if (sleep) {
      sleep(kConfigPause);
    } else {
      std::this_thread::sleep_for(kConfigPause);
    }
  }
  if (!last.ok() || last->status != 200) {
    // Status 0 means the last attempt got no answer at all, and the text then holds its error.
    return Errorf("v2 sign-in bound the key, but /config is not ready yet (HTTP {}): {}",
                  last.ok() ? last->status : 0, last.ok() ? "<nil>" : last.error().Message());
  }
  // The configuration is decoded into a copy that already holds UserID and KeyFirst.
  AuthBootstrapResult c = r;
  if (!DecodeConfig(last->body, c)) return Error::New("v2 /config: invalid configuration answer");
  // Either source can grant admin: true from the sign-in stays true even if the configuration says
  // false.
  c.IsAdmin = admin || c.IsAdmin;
  return c;
}

}  // namespace nv::clientapp
