/*
 * Turns failed service calls into the text a user reads, and decides which failures mean the
 * sign-in is no longer accepted. description() picks the wording by the type held in the variant;
 * transport failures, bare or wrapped in an AuthError, end up in serviceFailureText(). rawText()
 * keeps the source's own words instead, and isFatalAuth() searches those. Texts are built anew on
 * each call, so a change of language shows the next time one is asked for.
 */
#include "app/service/ServiceErrors.h"

#include "app/core/L.h"

QString AuthError::errorDescription() const {
  switch (kind) {
    case Kind::requires2FA:
      return L("Two-factor authentication required");
    case Kind::serverError:
      return L("Server error (HTTP %d)", status);
    case Kind::network:
      // kUnknown carries words of the service or of the client's one-shot sign-in, which say
      // more than any general text.
      return cause.code == TransportError::kUnknown && !cause.description.isEmpty()
                 ? cause.description
                 : serviceFailureText(cause);
    case Kind::registrationFailed:
      // Shown as given, without translation: "HTTP 409" reads the same in every language.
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
  // Reached only when kind holds a value outside the enumeration, since each enumerator returns
  // above.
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
        // Decided at compile time for each held type, so TransportError needs no
        // errorDescription(). A type added to the variant must have one or get a branch here.
        if constexpr (std::is_same_v<T, TransportError>) {
          return serviceFailureText(e);
        } else {
          return e.errorDescription();
        }
      },
      v_);
}

// Unwraps a transport failure in both forms, bare and inside AuthError::network. A wrapped
// kTimedOut with "The request timed out." gives exactly that here, while description() gives the
// translated sentence.
QString ServiceError::rawText() const {
  if (const TransportError* t = transport()) return t->description;
  if (const AuthError* a = auth(); a && a->kind == AuthError::Kind::network)
    return a->cause.description;
  return description();
}

bool ServiceError::isFatalAuth() const {
  // The kind is tested on its own because rawText() of this case is a translated text, and the
  // phrases searched for are English.
  return is(ConfigError::Kind::unauthorized) || isFatalAuthFailure(rawText());
}

// Builds two sentences, what failed and what to do. The address and redirect cases return early
// and carry no advice about the connection.
QString serviceFailureText(const TransportError& e, RetryHint hint) {
  using T = TransportError;
  QString what;
  switch (e.code) {
    case T::kBadURL:
    case T::kUnsupportedURL:
      return L("Invalid server address");
    case T::kRedirectRefused:
      return e.description;  // already the application's words
    case T::kCannotConnectToHost:
      what = L("The Norvane service does not answer (connection refused).");
      break;
    case T::kTimedOut:
      what = L("The Norvane service does not answer (no reply in time).");
      break;
    case T::kCannotFindHost:
    case T::kDnsLookupFailed:
      what = L("The Norvane service's address was not found (name lookup failed).");
      break;
    case T::kNetworkConnectionLost:
      what = L("The connection to the Norvane service broke off.");
      break;
    case T::kNotConnectedToInternet:
      what = L("This computer is not connected to the internet.");
      break;
    case T::kSecureConnectionFailed:
    case T::kServerCertificateUntrusted:
      what = L("A secure connection to the Norvane service could not be made.");
      break;
    case T::kCancelled:
      // The code alone does not tell a refused certificate from a stopped request; the flag does.
      what = e.certificateRefused ? L("The Norvane service's certificate was not accepted.")
                                  : L("The request to the Norvane service was stopped.");
      break;
    case T::kBadServerResponse:
    case T::kDataLengthExceedsMaximum:
      what = L("The Norvane service gave an answer that could not be read.");
      break;
    // A bare kUnknown lands here and gets the general sentence; its own words are shown only when
    // it comes wrapped in AuthError::network.
    default:
      what = L("The request to the Norvane service failed.");
      break;
  }
  return what + QLatin1Char(' ') +
         (hint == RetryHint::refresh ? L("Check the connection; Refresh tries again.")
                                     : L("Check the connection and try again."));
}

// Looks for phrases anywhere in the lowered text, so a whole log line containing "AUTH_ERR"
// matches. New phrases must be written in lower case, or they can never match.
bool isFatalAuthFailure(const QString& text) {
  const QString t = text.toLower();
  for (const char* needle :
       {"auth_err", "authentication rejected", "invalid or expired token", "token expired"}) {
    if (t.contains(QLatin1String(needle))) return true;
  }
  return false;
}
