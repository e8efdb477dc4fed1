// Reading the client's log lines: the only way the application learns what the session does.
// Every test is a substring test on the whole line unless a pattern anchors it.
#include <QDir>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

#include "app/core/L.h"
#include "app/core/PreferencesManager.h"
#include "app/tunnel/SystemProxy.h"
#include "app/tunnel/TunnelManager.h"

namespace {
const QString kConnected = QStringLiteral("tun: connected — ");
const QString kMigrated = QStringLiteral("tun: seamless migration → ");
const QString kLost = QStringLiteral("tun: tunnel lost");
// The client's own time prefix, which outside text cannot put at the start of a line.
const QString kTimePrefix = QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
}  // namespace

std::optional<TunnelManager::Overlay> TunnelManager::extraOverlayFromLogLine(const QString& line) {
  static const QRegularExpression re(
      QStringLiteral("(^|\\d\\d:\\d\\d:\\d\\d )extra [0-9A-Za-z_-]+: "));
  QRegularExpressionMatch m = re.match(line);
  if (!m.hasMatch()) return std::nullopt;
  QStringList pieces = m.captured(0).split(' ', Qt::SkipEmptyParts);
  if (pieces.isEmpty() || !pieces.last().endsWith(':')) return std::nullopt;
  QString id = pieces.last().chopped(1);
  QString rest = line.mid(m.capturedEnd(0));
  if (rest.startsWith(QStringLiteral("connected — "))) {
    QStringList words = rest.mid(12).split(' ');
    QString first = words.isEmpty() ? QString() : words.first();
    if (first.contains('/')) return Overlay{id, first};
    return std::nullopt;
  }
  if (rest.startsWith(QStringLiteral("tunnel lost")) ||
      rest.contains(QStringLiteral("not keeping it up")))
    return Overlay{id, std::nullopt};
  return std::nullopt;
}

std::optional<TunnelState> TunnelManager::stateForLogLine(const QString& line) {
  if (line.contains("SOCKS5") && line.contains("listening on ")) return TunnelState::connected();
  if (line.contains(kConnected)) return TunnelState::connected();
  if (line.contains(kMigrated)) return TunnelState::connected();
  if (line.contains(kLost)) return TunnelState::connecting();
  return std::nullopt;
}

std::optional<bool> TunnelManager::protectionFromLogLine(const QString& line) {
  if (line.contains("restoring direct internet")) return false;
  if (line.contains(kConnected) || line.contains(kMigrated)) return true;
  return std::nullopt;
}

std::optional<bool> TunnelManager::noInternetFromLogLine(const QString& line) {
  if (line.contains("probe: internet: unreachable")) return true;
  if (line.contains("probe: internet: reachable again")) return false;
  if (line.contains(kConnected) || line.contains(kLost)) return false;
  return std::nullopt;
}

std::optional<int> TunnelManager::portFromLogLine(const QString& line, const QString& marker) {
  qsizetype at = line.indexOf(marker);
  if (at < 0) return std::nullopt;
  QString last = line.mid(at + marker.size()).split(':').last();
  static const QRegularExpression number(QStringLiteral("^[+-]?\\d+$"));
  if (!number.match(last).hasMatch()) return std::nullopt;
  bool ok = false;
  int port = last.toInt(&ok);
  if (!ok) return std::nullopt;
  return port;
}

std::optional<QString> TunnelManager::deviceAddressFromLogLine(const QString& line) {
  static const QString marker = QStringLiteral("auth: device identity ");
  qsizetype at = line.indexOf(marker);
  if (at < 0) return std::nullopt;
  QString rest = line.mid(at + marker.size()).trimmed();
  QString word = rest.section(' ', 0, 0);
  static const QRegularExpression hex10(QStringLiteral("^[0-9A-Fa-f]{10}$"));
  if (!hex10.match(word).hasMatch()) return std::nullopt;
  return word.toLower();
}

std::optional<TunnelManager::Refusal> TunnelManager::refusalForLogLine(const QString& line) {
  const QString lower = line.toLower();
  if (lower.contains("vpn entitlement expired")) return Refusal::entitlementExpired;
  if (lower.contains("device revoked")) return Refusal::deviceRevoked;
  if (lower.contains("access revoked")) return Refusal::accessRevoked;
  return std::nullopt;
}

std::optional<QDateTime> TunnelManager::goLogTimestamp(const QString& line) {
  static const QRegularExpression re(QStringLiteral("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}"));
  QRegularExpressionMatch m = re.match(line);
  if (!m.hasMatch()) return std::nullopt;
  QDateTime t = QLocale::c().toDateTime(m.captured(0), QStringLiteral("yyyy/MM/dd HH:mm:ss"));
  if (!t.isValid()) return std::nullopt;
  t.setTimeZone(QTimeZone::systemTimeZone());
  return t;
}

std::optional<QString> TunnelManager::renewedTokenFileFromLogLine(const QString& line) {
  static const QRegularExpression re(kTimePrefix + QStringLiteral("TOKEN_RENEWED_FILE (.*)$"));
  QRegularExpressionMatch m = re.match(line);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).trimmed();
}

bool TunnelManager::isFatalAuthFailure(const QString& text) {
  const QString lower = text.toLower();
  return lower.contains("authentication rejected") || lower.contains("auth_err") ||
         lower.contains("invalid or expired token") || lower.contains("token expired");
}

void TunnelManager::handleLogLine(const QString& line) {
  // The client announces a renewal only with its own time prefix and only for the file the
  // application named; any other path (outside text can reach the log) is not read.
  if (auto path = renewedTokenFileFromLogLine(line)) {
    auto own = supportFile("token.new");
    if (own && QDir::cleanPath(*path) == QDir::cleanPath(*own)) {
      if (auto token = takeRenewedToken(*own))
        storeConfig([&](TunnelConfig& c) { c.token = *token; });
      log(AppLog::kSuccess + "token renewed");
      return;
    }
  }
  // The older renewal line carries the token itself: never log it, never take it from the log.
  static const QRegularExpression legacy(kTimePrefix + QStringLiteral("TOKEN_RENEWED "));
  if (legacy.match(line).hasMatch()) return;

  log(line);
  noteClientLine(line);

  if (auto refusal = refusalForLogLine(line)) {
    switch (*refusal) {
      case Refusal::deviceRevoked:
        fail(L("Access from this device has been closed. If this is a mistake, contact support"),
             false);
        teardownRunningProcess(false);
        removeHandOverFiles();
        return;
      case Refusal::accessRevoked:
        rejectRevokedGuest();
        return;
      case Refusal::entitlementExpired:
        fail(L("Your paid period has ended. Pay to connect again"), false);
        teardownRunningProcess(false);
        set(entitlementExpired_, true, &TunnelManager::entitlementExpiredChanged);
        return;
    }
  }
  if (isFatalAuthFailure(line)) {
    rejectExpiredSession();
    return;
  }
  parseTunAssignment(line);
  if (line.contains("another full-tunnel VPN owns 0/1")) routeConflictFallback_ = true;
  if (auto s = stateForLogLine(line)) {
    setState(*s);
    if (s->is(TunnelState::Kind::connected)) {
      set(entitlementExpired_, false, &TunnelManager::entitlementExpiredChanged);
      reconnectAttempt_ = 0;
      connectedAtMs_ = deps_.scheduler->elapsedMs();
      connectedAt_ = deps_.scheduler->now();
    }
  }
  if (auto p = protectionFromLogLine(line))
    set(unprotected_, !*p, &TunnelManager::unprotectedChanged);
  if (auto n = noInternetFromLogLine(line)) set(noInternet_, *n, &TunnelManager::noInternetChanged);
  if (line.toLower().contains("server full"))
    set(serverFull_, true, &TunnelManager::serverFullChanged);
  if (state_.is(TunnelState::Kind::connected))
    set(serverFull_, false, &TunnelManager::serverFullChanged);
  if (line.contains("tunnel open") && !proxyEnabled_) {
    proxyEnabled_ = true;
    fetchExitIP();
    if (socksActive_) SystemProxy::enableInBackground(config().socksAddr);
  }
  if (auto port = portFromLogLine(line, QStringLiteral("stats: listening on ")))
    set(statsPort_, std::optional<int>(*port), &TunnelManager::statsPortChanged);
  if (auto addr = deviceAddressFromLogLine(line))
    set(deviceAddress_, std::optional<QString>(*addr), &TunnelManager::deviceAddressChanged);
}

void TunnelManager::parseTunAssignment(const QString& line) {
  if (auto overlay = extraOverlayFromLogLine(line)) {
    QMap<QString, QString> next = overlayCIDRs_;
    if (overlay->address)
      next.insert(overlay->id, *overlay->address);
    else
      next.remove(overlay->id);
    set(overlayCIDRs_, next, &TunnelManager::overlayCIDRsChanged);
    return;
  }
  qsizetype at = line.indexOf(kConnected);
  qsizetype len = kConnected.size();
  if (at < 0) {
    at = line.indexOf(kMigrated);
    len = kMigrated.size();
  }
  if (at < 0) return;
  QStringList pieces = line.mid(at + len).split(' ', Qt::SkipEmptyParts);
  if (pieces.isEmpty()) return;
  set(assignedCIDR_, pieces.first(), &TunnelManager::assignedCIDRChanged);
  for (const QString& p : pieces) {
    if (p.startsWith("gw=")) {
      set(gateway_, p.mid(3), &TunnelManager::gatewayChanged);
      break;
    }
  }
}

void TunnelManager::noteClientLine(const QString& line) {
  static const QRegularExpression prefix(kTimePrefix);
  static const QRegularExpression on(kTimePrefix + QStringLiteral("tun: kill switch enabled$"));
  static const QRegularExpression off(kTimePrefix + QStringLiteral("tun: kill switch disabled$"));
  if (on.match(line).hasMatch())
    set(killSwitchHeld_, true, &TunnelManager::killSwitchHeldChanged);
  else if (off.match(line).hasMatch())
    set(killSwitchHeld_, false, &TunnelManager::killSwitchHeldChanged);
  QString text = line;
  text.remove(prefix);
  lastClientLine_ = text.trimmed().left(200);
}
