#include "app/service/ServiceErrors.h"

#include "app/core/L.h"

QString AuthError::errorDescription() const {
  switch (kind) {
    case Kind::requires2FA:
      return L("Two-factor authentication required");
    case Kind::serverError:
      return L("Server error (HTTP %d)", status);
    case Kind::network:
      return cause.description;
    case Kind::registrationFailed:
      return text;
    case Kind::invalidURL:
      return L("Invalid server address");
    case Kind::invalidCredentials:
      return L("Invalid email or password");
    case Kind::requiresApproval:
      return L("Account pending admin approval");
    case Kind::noToken:
      return L("Server did not return an access token");
    case Kind::noDeviceKey:
      return L("Could not prepare this device's key — try again");
  }
  return {};
}

QString ConfigError::errorDescription() const {
  switch (kind) {
    case Kind::http:
      return L("VPN config request failed (HTTP %d)", status);
    case Kind::unauthorized:
      return L("Authentication rejected — sign in again");
    case Kind::missingKey:
      return L("Server did not return encryption key — check nv-server /config");
    case Kind::invalidURL:
      return L("Invalid server address");
    case Kind::malformed:
      return L("The server's VPN config is not usable (%@); the saved one is kept", field);
  }
  return {};
}

QString GoogleAuthError::errorDescription() const {
  switch (kind) {
    case Kind::tokenExchangeFailed:
      return L("Google sign-in failed: %@", text);
    case Kind::cancelled:
      return L("Sign-in cancelled");
    case Kind::invalidRedirect:
      return L("Google sign-in did not return a valid response");
    case Kind::noIDToken:
      return L("Google did not return an ID token");
  }
  return {};
}

QString ServiceError::description() const {
  return std::visit(
      [](const auto& e) -> QString {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TransportError>) {
          return e.description;
        } else {
          return e.errorDescription();
        }
      },
      v_);
}

bool ServiceError::isFatalAuth() const {
  return is(ConfigError::Kind::unauthorized) || isFatalAuthFailure(description());
}

bool isFatalAuthFailure(const QString& text) {
  const QString t = text.toLower();
  for (const char* needle :
       {"auth_err", "authentication rejected", "invalid or expired token", "token expired"}) {
    if (t.contains(QLatin1String(needle))) return true;
  }
  return false;
}
