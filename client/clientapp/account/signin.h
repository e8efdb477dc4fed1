// The sign-in driver: which in-tunnel exchanges a fresh tunnel connection runs (device key,
// identity key first, or device proof then token), and the process-wide settings it reads.
//
// The settings are set once at start-up and read by every sign-in, from any task: the SOCKS
// mode signs in one connection per client at the same time. Everything here is atomic or under
// its own lock; no lock is held while an exchange runs.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/auth/exchange.h"
#include "client/auth/frameconn.h"
#include "client/auth/steps.h"
#include "client/clientapp/startup/services.h"
#include "common/error.h"

namespace nv::tunnel {
class Conn;
}

namespace nv::clientapp {

using TokenHolder = Holder<std::string>;
using DeviceKeyHolder = Holder<std::optional<PrivateKey>>;

class AuthSettings {
 public:
  // Turning the switch on also clears the fall-back latch, so the key is tried first again.
  void SetKeyFirst(bool on);
  bool KeyFirst() const { return keyFirst_.load(); }
  void SetIdentityKey(std::optional<PrivateKey> key);
  std::optional<PrivateKey> IdentityKey() const;
  void SetTokenOutPath(std::string path);
  std::string TokenOutPath() const;

  // Set once the server said it does not know the identity key while a token was available:
  // from then on the token path is taken.
  bool FellBack() const { return fellBack_.load(); }
  void setFellBack() { fellBack_.store(true); }

 private:
  std::atomic<bool> keyFirst_{false};
  std::atomic<bool> fellBack_{false};
  mutable std::mutex mu_;  // identity_ and tokenOut_
  std::optional<PrivateKey> identity_;
  std::string tokenOut_;
};

// The process's settings, used by the free functions below and by DoClientAuth without an
// explicit settings argument.
AuthSettings& ProcessAuthSettings();
void SetKeyFirst(bool on);
void SetIdentityKey(const PrivateKey& key);
void SetTokenOutPath(const std::string& path);
std::string TokenOutPath();

// The sign-in as steps: which exchanges run, in which order and with which key (the choice made
// when it starts), and what each failure says. A renewed token replaces the holder's text as
// soon as it comes; publishing it (a file, a log line) is left to whoever drives the steps,
// once they have ended well: Renewed() then holds it.
class SignInSteps final : public auth::PayloadSteps {
 public:
  SignInSteps(TokenHolder& store, const DeviceKeyHolder& devKey, std::string_view networkID,
              AuthSettings& settings = ProcessAuthSettings());
  auth::PayloadStep Start() override;
  auth::PayloadStep Feed(std::span<const uint8_t> payload) override;
  Error SendFailed(const Error& err) override;
  Error ReadFailed(const Error& err) override;
  const std::string& Renewed() const { return renewed_; }
  AuthSettings& Settings() const { return settings_; }

 private:
  // deviceKey: the configured device key alone; keyFirst: the identity key before the token;
  // proof: the identity's device proof, then the token; token: the token alone.
  enum class Phase { kDeviceKey, kKeyFirst, kProof, kToken };
  auth::PayloadStep startToken();
  // The exchange's step as the sign-in's: its end may start the next exchange or end this.
  auth::PayloadStep after(auth::PayloadStep step);
  Error wrap(const Error& err);

  TokenHolder& store_;
  const DeviceKeyHolder& devKey_;
  std::string network_;
  AuthSettings& settings_;
  Phase phase_ = Phase::kToken;
  std::optional<auth::Exchange> x_;
  std::string renewed_;
};

// Signs a fresh tunnel connection in, before any mode frame. No error means signed in. A
// renewed token replaces the holder's text and is published (publishRenewedToken).
Error DoClientAuth(tunnel::Conn& conn, TokenHolder& store, const DeviceKeyHolder& devKey,
                   std::string_view networkID);
Error DoClientAuth(auth::FrameConn& conn, TokenHolder& store, const DeviceKeyHolder& devKey,
                   std::string_view networkID, AuthSettings& settings = ProcessAuthSettings());

}  // namespace nv::clientapp
