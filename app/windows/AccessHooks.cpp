/*
 * Keeps the application's hooks and the cancelled invites for the life of the process and gives
 * the access windows one place to call. Each call looks at its hook anew, so one set later takes
 * effect at once, and without a hook it does nothing or falls back to the key file or the
 * desktop's browser. Account data and quotes start from the stored configuration on every call.
 */
#include "app/windows/AccessHooks.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFile>
#include <QSet>

#include "app/core/AppPaths.h"
#include "app/windows/AccountStore.h"

namespace AccessHooks {

namespace {
// A static inside the function is made on first use, so a setter works however early it is called.
std::function<void()>& reconnectHook() {
  static std::function<void()> f;
  return f;
}
std::function<std::optional<QString>()>& addressHook() {
  static std::function<std::optional<QString>()> f;
  return f;
}
std::function<bool(const QUrl&)>& opener() {
  static std::function<bool(const QUrl&)> f;
  return f;
}
AsyncUrlOpener& asyncOpener() {
  static AsyncUrlOpener f;
  return f;
}
QSet<QString>& cancelledInvites() {
  static QSet<QString> s;
  return s;
}
}  // namespace

void setReconnect(std::function<void()> f) { reconnectHook() = std::move(f); }
void reconnectIfRunning() {
  if (reconnectHook()) reconnectHook()();
}

void setPublishedAddress(std::function<std::optional<QString>()> f) {
  addressHook() = std::move(f);
}

std::optional<QString> deviceAddress(const QString& identityKeyHex) {
  const QString t = identityKeyHex.trimmed();
  if (t.size() != 128) return std::nullopt;
  // fromHex skips characters that are not hex, so a damaged key would otherwise give a plausible
  // but wrong address.
  for (QChar c : t) {
    if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
      return std::nullopt;
  }
  // The last 64 of the 128 characters are the public key, 32 bytes once decoded.
  const QByteArray pub = QByteArray::fromHex(t.right(64).toLatin1());
  return QString::fromLatin1(
      QCryptographicHash::hash(pub, QCryptographicHash::Sha256).toHex().left(10));
}

std::optional<QString> thisDeviceAddress() {
  if (addressHook()) {
    // A hook that is set may still have no address yet; then the key file decides.
    if (std::optional<QString> a = addressHook()()) return a;
  }
  std::optional<QString> path = AppPaths::identityKeyPath();
  if (!path) return std::nullopt;
  QFile f(*path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return deviceAddress(QString::fromUtf8(f.readAll()));
}

void setUrlOpener(std::function<bool(const QUrl&)> f) { opener() = std::move(f); }
bool openURL(const QUrl& url) { return opener() ? opener()(url) : QDesktopServices::openUrl(url); }

void setAsyncUrlOpener(AsyncUrlOpener f) { asyncOpener() = std::move(f); }

void openURL(const QUrl& url, std::function<void(bool opened)> done) {
  // Here done belongs to the opener, which has to call it. Below it is called before this function
  // returns.
  if (asyncOpener()) return asyncOpener()(url, std::move(done));
  const bool opened = openURL(url);
  if (done) done(opened);
}

void noteInviteCancelled(const QString& token) { cancelledInvites().insert(token); }
bool inviteCancelled(const QString& token) { return cancelledInvites().contains(token); }

Account account() {
  // One copy of the configuration, so all the fields come from the same state.
  const TunnelConfig c = AccountStore::config();
  return {c.effectiveAuthURL(), c.token, c.tlsSkipVerify, c.hasAccount(), c.keySession};
}

QCoro::Task<std::optional<AccessAPIService::Quote>> fetchQuote() {
  const TunnelConfig c = AccountStore::config();
  AuthService::Target t;
  t.server = c.server;
  t.tls = c.tlsEnabled;
  t.authProxyPort = c.effectiveAuthProxyPort();
  t.tlsSkipVerify = c.tlsSkipVerify;
  auto r = co_await AuthService::fetchConfig(t, c.token);
  if (!r.ok()) co_return std::nullopt;
  // parse looks for the quote under "share", so the part is wrapped in an object again.
  co_return AccessAPIService::Quote::parse(QJsonObject{{"share", r->share}});
}

}  // namespace AccessHooks
