#include "client/clientapp/account/signin.h"

#include "client/auth/exchange.h"
#include "client/clientapp/account/tokenfiles.h"
#include "client/tunnel/conn.h"

namespace nv::clientapp {
namespace {

bool BlankAfterTrim(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace

void AuthSettings::SetKeyFirst(bool on) {
  keyFirst_.store(on);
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
  // A configured device key is the only credential: nothing else is sent.
  if (auto dk = devKey.Load()) {
    return auth::NetworkKeypairClientHandshake(conn, networkID, *dk);
  }

  std::optional<PrivateKey> identity = settings.IdentityKey();
  if (identity && settings.KeyFirst() && !settings.FellBack()) {
    Error err = auth::NetworkKeypairClientHandshake(conn, networkID, *identity);
    if (!err) return Error();
    if (auth::IsKeyNotEnrolled(err)) {
      if (!BlankAfterTrim(store.Load())) {
        // This attempt still fails; the caller's retry is the first to use the token.
        settings.setFellBack();
        return Error::Wrap("device key not enrolled yet; retrying with the token", err);
      }
      return Error::Wrap("device key not enrolled yet; retrying the key", err);
    }
    return Error::Wrap("device key", err);
  }

  if (identity) {
    if (Error e = auth::SendDeviceFrame(conn, *identity)) return Error::Wrap("device identity", e);
  }
  auto renewed = auth::NetworkClientHandshake(conn, networkID, store.Load());
  if (!renewed.ok()) return renewed.error();
  if (!renewed->empty()) {
    store.Store(*renewed);
    publishRenewedToken(*renewed, settings);
  }
  return Error();
}

}  // namespace nv::clientapp
