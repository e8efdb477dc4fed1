/*
 * Signs a fresh tunnel connection in by running one or two exchanges over it, and keeps the
 * settings that choose them. DoClientAuth hands a SignInSteps to auth::RunSteps; Start() picks the
 * phase, and each later payload goes through Feed() to the current exchange. Whatever an exchange
 * returns passes through after(), which ends the sign-in, labels a failure or moves from the
 * device proof to the token. One thing outlives a failed attempt in the settings: the fall-back
 * latch, which changes the path the next attempt takes.
 */
#include "client/clientapp/account/signin.h"

#include "client/auth/exchange.h"
#include "client/clientapp/account/tokenfiles.h"
#include "client/tunnel/conn.h"

namespace nv::clientapp {
namespace {

// An empty string counts as blank too, since the search finds nothing in it.
bool BlankAfterTrim(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace

void AuthSettings::SetKeyFirst(bool on) {
  keyFirst_.store(on);
  // Turning the switch off leaves the latch alone.
  if (on) fellBack_.store(false);
}

void AuthSettings::SetIdentityKey(std::optional<PrivateKey> key) {
  std::lock_guard<std::mutex> lock(mu_);
  identity_ = key;
}

std::optional<PrivateKey> AuthSettings::IdentityKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  return identity_;
}

void AuthSettings::SetTokenOutPath(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  tokenOut_ = std::move(path);
}

std::string AuthSettings::TokenOutPath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tokenOut_;
}

AuthSettings& ProcessAuthSettings() {
  static AuthSettings settings;
  return settings;
}

void SetKeyFirst(bool on) { ProcessAuthSettings().SetKeyFirst(on); }
void SetIdentityKey(const PrivateKey& key) { ProcessAuthSettings().SetIdentityKey(key); }
void SetTokenOutPath(const std::string& path) { ProcessAuthSettings().SetTokenOutPath(path); }
std::string TokenOutPath() { return ProcessAuthSettings().TokenOutPath(); }

Error DoClientAuth(tunnel::Conn& conn, TokenHolder& store, const DeviceKeyHolder& devKey,
                   std::string_view networkID) {
  auth::FrameConnRef<tunnel::Conn> fc(conn);
  return DoClientAuth(fc, store, devKey, networkID);
}

Error DoClientAuth(auth::FrameConn& conn, TokenHolder& store, const DeviceKeyHolder& devKey,
                   std::string_view networkID, AuthSettings& settings) {
  SignInSteps steps(store, devKey, networkID, settings);
  if (Error e = auth::RunSteps(conn, steps)) return e;
  // Renewed() stays empty unless the token exchange brought a new token, so the key-only paths
  // publish nothing.
  if (!steps.Renewed().empty()) publishRenewedToken(steps.Renewed(), settings);
  return Error();
}

SignInSteps::SignInSteps(TokenHolder& store, const DeviceKeyHolder& devKey,
                         std::string_view networkID, AuthSettings& settings)
    : store_(store), devKey_(devKey), network_(networkID), settings_(settings) {}

auth::PayloadStep SignInSteps::Start() {
  // A configured device key is the only credential: nothing else is sent.
  if (auto dk = devKey_.Load()) {
    phase_ = Phase::kDeviceKey;
    x_ = auth::Exchange::Keypair(network_, *dk);
    return after(x_->Start());
  }
  std::optional<PrivateKey> identity = settings_.IdentityKey();
  // With the latch set, the same identity key drops to the branch below: device proof first, then
  // the token in the same sign-in.
  if (identity && settings_.KeyFirst() && !settings_.FellBack()) {
    phase_ = Phase::kKeyFirst;
    x_ = auth::Exchange::Keypair(network_, *identity);
    return after(x_->Start());
  }
  if (identity) {
    phase_ = Phase::kProof;
    x_ = auth::Exchange::Device(*identity);
    return after(x_->Start());
  }
  return startToken();
}

auth::PayloadStep SignInSteps::startToken() {
  phase_ = Phase::kToken;
  // The token is read here, not at the start of the sign-in, so after a device proof it is the
  // text held at that moment.
  x_ = auth::Exchange::Token(network_, store_.Load());
  return after(x_->Start());
}

auth::PayloadStep SignInSteps::after(auth::PayloadStep step) {
  using Then = auth::PayloadStep::Then;
  if (step.then == Then::kFail) {
    step.err = wrap(step.err);
    return step;
  }
  if (step.then != Then::kDone) return step;
  // The proof's end is not the sign-in's: the caller gets the token exchange's first step instead
  // of kDone. startToken() changes the phase first, so this branch cannot repeat.
  if (phase_ == Phase::kProof) return startToken();
  if (phase_ == Phase::kToken && !x_->Renewed().empty()) {
    renewed_ = x_->Renewed();
    store_.Store(renewed_);
  }
  return step;
}

auth::PayloadStep SignInSteps::Feed(std::span<const uint8_t> payload) {
  return after(x_->Feed(payload));
}

Error SignInSteps::SendFailed(const Error& err) { return wrap(x_->SendFailed(err)); }

Error SignInSteps::ReadFailed(const Error& err) { return wrap(x_->ReadFailed(err)); }

Error SignInSteps::wrap(const Error& err) {
  switch (phase_) {
    case Phase::kDeviceKey:
    case Phase::kToken:
      return err;
    case Phase::kProof:
      return Error::Wrap("device identity", err);
    case Phase::kKeyFirst:
      // Only this error can set the latch; other key failures leave the next attempt on the key.
      if (auth::IsKeyNotEnrolled(err)) {
        // With a blank token there is nothing to fall back to, so the latch stays clear and the
        // next attempt tries the key again.
        if (!BlankAfterTrim(store_.Load())) {
          // This attempt still fails; the caller's retry is the first to use the token.
          settings_.setFellBack();
          return Error::Wrap("device key not enrolled yet; retrying with the token", err);
        }
        return Error::Wrap("device key not enrolled yet; retrying the key", err);
      }
      return Error::Wrap("device key", err);
  }
  return err;
}

}  // namespace nv::clientapp
