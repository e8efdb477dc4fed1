// Google sign-in for an installed application: the OAuth 2.0 authorization-code flow with
// PKCE (S256), no client secret. The consent page opens in the user's browser through the
// URL opener, and Google redirects to a listener on the loopback interface (RFC 8252) that
// lives only for the one sign-in. The ID token that comes back goes to AuthService::google.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

#include "app/service/ServiceErrors.h"

class GoogleAuthService {
 public:
  // Opens a URL in the user's browser; false when it could not.
  using UrlOpener = std::function<bool(const QUrl&)>;

  // Runs on the main thread; gives the ID token. Fails with cancelled when cancel() is called
  // or no redirect arrives within the time limit.
  static QCoro::Task<ServiceResult<QString>> signIn();
  // Ends the sign-in that is waiting for its redirect, as closing the sign-in sheet would.
  static void cancel();
  static QCoro::Task<ServiceResult<QString>> exchangeCode(QString code, QString verifier,
                                                          QString redirectURI);

  // 32 random bytes as unpadded base64url (43 characters); none when the system's random
  // source fails, so nothing goes on with predictable values.
  static std::optional<QString> pkceVerifier();
  static QString pkceChallenge(const QString& verifier);
  static std::optional<QString> randomHex(int count);
  // The form body of the token request: every byte outside the unreserved set of RFC 3986
  // is percent-encoded, so "+", "&" and "=" in a value cannot change its meaning.
  static QByteArray formEncode(const QList<QPair<QString, QString>>& fields);

  // Settings (build settings; tests point them at a fake OAuth server).
  struct Settings {
    QString clientID;
    QUrl authEndpoint;
    QUrl tokenEndpoint;
    std::chrono::milliseconds redirectTimeout = std::chrono::minutes(10);
  };
  static Settings settings();
  static void setSettings(const Settings& s);
  static void setUrlOpener(UrlOpener opener);
};
