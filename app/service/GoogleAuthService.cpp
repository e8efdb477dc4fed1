/*
 * Gets a Google ID token through the OAuth code flow with PKCE. signIn listens on a loopback
 * address, hands the authorization URL to the installed opener, waits for the redirect and gives
 * its code to exchangeCode, which trades it for the token. The settings, the opener and the
 * pointer to the waiting sign-in are static state shared by all calls. An opener must therefore be
 * set before signIn, which otherwise fails at once, and cancel reaches a sign-in only while that
 * pointer is set.
 */
#include "app/service/GoogleAuthService.h"

#include <openssl/rand.h>
#include <qcoro/qcorosignal.h>

#include <QCryptographicHash>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

#include "app/bootstrap/SharedSession.h"
#include "app/service/LoopbackRedirect.h"
#include "app/service/ServiceJson.h"
#include "app/service/ServiceSettings.h"

namespace {

// Built on first use from the compiled-in values; the redirect time limit is not given here and
// keeps the default of its type.
GoogleAuthService::Settings& settingsValue() {
  static GoogleAuthService::Settings s{
      QString::fromLatin1(ServiceSettings::kGoogleClientID),
      QUrl(QString::fromLatin1(ServiceSettings::kGoogleAuthEndpoint)),
      QUrl(QString::fromLatin1(ServiceSettings::kGoogleTokenEndpoint)),
  };
  return s;
}

GoogleAuthService::UrlOpener& opener() {
  static GoogleAuthService::UrlOpener o;
  return o;
}

// The sign-in that waits for its redirect; cancel() ends it.
class SignInWait : public QObject {
  Q_OBJECT
 signals:
  void done();
};

// A QPointer turns null when its object is destroyed, so cancel cannot reach a waiter that has
// already gone.
QPointer<SignInWait>& waiting() {
  static QPointer<SignInWait> w;
  return w;
}

std::optional<QByteArray> randomBytes(int n) {
  QByteArray b(n, Qt::Uninitialized);
  // RAND_bytes returns 1 only on success. Any other result must not be used, since the buffer
  // starts uninitialised.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), n) != 1) return std::nullopt;
  return b;
}

QString base64url(const QByteArray& bytes) {
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The first item of that name with a value; none when absent or empty.
std::optional<QString> firstItem(const QUrlQuery& q, const QString& name) {
  for (const auto& [k, v] : q.queryItems(QUrl::FullyDecoded)) {
    // The search stops at the first item of that name, even an empty one: "code=&code=x" gives
    // none.
    if (k == name) return v.isEmpty() ? std::nullopt : std::optional<QString>(v);
  }
  return std::nullopt;
}

}  // namespace

GoogleAuthService::Settings GoogleAuthService::settings() { return settingsValue(); }
void GoogleAuthService::setSettings(const Settings& s) { settingsValue() = s; }
void GoogleAuthService::setUrlOpener(UrlOpener o) { opener() = std::move(o); }

void GoogleAuthService::cancel() {
  if (SignInWait* w = waiting()) emit w->done();
}

std::optional<QString> GoogleAuthService::pkceVerifier() {
  // 32 bytes become 43 characters of base64url without padding, the shortest verifier PKCE allows.
  std::optional<QByteArray> b = randomBytes(32);
  if (!b) return std::nullopt;
  return base64url(*b);
}

QString GoogleAuthService::pkceChallenge(const QString& verifier) {
  return base64url(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

std::optional<QString> GoogleAuthService::randomHex(int count) {
  std::optional<QByteArray> b = randomBytes(count);
  if (!b) return std::nullopt;
  return QString::fromLatin1(b->toHex());
}

QByteArray GoogleAuthService::formEncode(const QList<QPair<QString, QString>>& fields) {
  QByteArray out;
  for (const auto& [name, value] : fields) {
    if (!out.isEmpty()) out += '&';
    // Only the values are encoded, so names must be plain. A space becomes %20 and a '+' becomes
    // %2B.
    out += name.toUtf8() + '=' + value.toUtf8().toPercentEncoding();
  }
  return out;
}

QCoro::Task<ServiceResult<QString>> GoogleAuthService::signIn() {
  // A copy, so a change of settings during the wait does not affect this sign-in.
  const Settings s = settings();
  std::optional<QString> verifier = pkceVerifier();
  std::optional<QString> state = randomHex(16);
  if (!verifier || !state || !opener())
    co_return GoogleAuthError::of(GoogleAuthError::Kind::invalidRedirect);
  const QString challenge = pkceChallenge(*verifier);

  LoopbackRedirect redirect(QStringLiteral("/oauth2redirect"));
  if (!redirect.listen()) co_return GoogleAuthError::of(GoogleAuthError::Kind::invalidRedirect);
  const QString redirectURI = redirect.redirectURI().toString();

  QUrl auth = s.authEndpoint;
  QUrlQuery q;
  q.setQueryItems({{"client_id", s.clientID},
                   {"redirect_uri", redirectURI},
                   {"response_type", "code"},
                   {"scope", "openid email profile"},
                   {"code_challenge", challenge},
                   {"code_challenge_method", "S256"},
                   {"state", *state}});
  // Qt leaves a '+' in a query as it is, but form decoding reads it as a space, so it is escaped
  // by hand.
  auth.setQuery(q.query(QUrl::FullyEncoded).replace(QLatin1Char('+'), QLatin1String("%2B")),
                QUrl::StrictMode);

  // Waits for the redirect, cancel() or the time limit, whichever comes first.
  SignInWait waiter;
  // Set before the opener runs, so that cancel can find this sign-in as soon as the browser is
  // open.
  waiting() = &waiter;
  std::optional<QUrl> callback;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&redirect, &LoopbackRedirect::received, &waiter, [&](const QUrl& u) {
    // Only the redirect fills callback. The time limit and cancel emit the same signal without it,
    // which is how the three are told apart after the wait.
    callback = u;
    emit waiter.done();
  });
  QObject::connect(&limit, &QTimer::timeout, &waiter, [&] { emit waiter.done(); });
  limit.start(s.redirectTimeout);
  if (!opener()(auth)) {
    waiting() = nullptr;
    co_return GoogleAuthError::of(GoogleAuthError::Kind::invalidRedirect);
  }
  co_await qCoro(&waiter, &SignInWait::done);
  waiting() = nullptr;
  if (!callback) co_return GoogleAuthError::of(GoogleAuthError::Kind::cancelled);

  QUrlQuery items(*callback);
  if (items.isEmpty()) co_return GoogleAuthError::of(GoogleAuthError::Kind::invalidRedirect);
  std::optional<QString> gotState = firstItem(items, QStringLiteral("state"));
  std::optional<QString> code = firstItem(items, QStringLiteral("code"));
  // The state must be the one sent, which ties the redirect to this very request. A refusal brings
  // an error and no code, so it ends here too.
  if (!gotState || *gotState != *state || !code) {
    co_return GoogleAuthError::of(GoogleAuthError::Kind::invalidRedirect);
  }
  // The token endpoint compares the redirect URI with the one in the authorization request, so the
  // same string is sent again.
  co_return co_await exchangeCode(*code, *verifier, redirectURI);
}

QCoro::Task<ServiceResult<QString>> GoogleAuthService::exchangeCode(QString code, QString verifier,
                                                                    QString redirectURI) {
  const Settings s = settings();
  HttpRequest req;
  req.method = "POST";
  req.url = s.tokenEndpoint;
  req.timeout = std::chrono::seconds(15);
  req.setHeader("Content-Type", "application/x-www-form-urlencoded");
  req.body = formEncode({{"code", code},
                         {"client_id", s.clientID},
                         {"redirect_uri", redirectURI},
                         {"code_verifier", verifier},
                         {"grant_type", "authorization_code"}});
  HttpOptions opts;
  opts.requestTimeout = std::chrono::seconds(15);
  HttpResult res = co_await httpExchange(sharedSession(), std::move(req), opts);
  if (!res.ok()) co_return res.error();
  if (res->status == 0)
    co_return GoogleAuthError::tokenExchangeFailed(QStringLiteral("no response"));
  QJsonObject o = jsonObjectOrEmpty(res->body);
  if (res->status < 200 || res->status > 299) {
    // Takes the most telling text there is: the description, then the error code, then the bare
    // status.
    QString why =
        optText(o, "error_description")
            .value_or(optText(o, "error").value_or(QStringLiteral("HTTP %1").arg(res->status)));
    co_return GoogleAuthError::tokenExchangeFailed(why);
  }
  QString idToken = textOr(o, "id_token");
  if (idToken.isEmpty()) co_return GoogleAuthError::of(GoogleAuthError::Kind::noIDToken);
  co_return idToken;
}

#include "GoogleAuthService.moc"
