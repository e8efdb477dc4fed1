// Reading the client's log lines: the only way the application learns what the session does.
//
// The client logs outside text verbatim (bypass domains, SOCKS targets, server names), so no
// test here looks anywhere in a line: each one needs the client's own time prefix and the fixed
// start of the message it acts on. A server's refusal is read only from the payload that the
// client quotes after its own "rejected"/"refused" wording, inside a line that reports a failed
// sign-in.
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
constexpr qsizetype kTimePrefixLength = 20;  // "yyyy/MM/dd HH:mm:ss "

// The message of a line the client wrote (what follows its time prefix); null for any other.
QStringView clientMessage(const QString& line) {
  static const QRegularExpression re(kTimePrefix);
  if (!re.match(line).hasMatch()) return {};
  return QStringView(line).mid(kTimePrefixLength);
}

bool startsWith(const QString& line, const QString& start) {
  QStringView m = clientMessage(line);
  return !m.isNull() && m.startsWith(start);
}

// What the server said in a line that reports a failed sign-in or tunnel set-up: the text after
// the client's first "... rejected: " or "server refused: ", lower-cased; null for other lines.
// The message must begin as the client's sign-in failures do (the tunnel loop, the TAP loop,
// a SOCKS connection's set-up, an extra network's handshake).
struct ServerReply {
  QString text;   // lower-cased
  bool rejected;  // the client's "authentication rejected" wording: the token was refused
};
std::optional<ServerReply> serverReplyFromLogLine(const QString& line) {
  static const QRegularExpression re(
      kTimePrefix + QStringLiteral("(?:tun|tap|SOCKS tunnel setup|extra [0-9A-Za-z_-]+): "
                                   "(?:[A-Za-z][A-Za-z0-9 ]*: )*?"
                                   "(authentication rejected|keypair auth rejected|device rejected|"
                                   "network rejected|server refused): (.*)$"));
  QRegularExpressionMatch m = re.match(line);
  if (!m.hasMatch()) return std::nullopt;
  return ServerReply{m.captured(2).toLower(),
                     m.capturedView(1) == QLatin1String("authentication rejected")};
}
}  // namespace

std::optional<TunnelManager::Overlay> TunnelManager::extraOverlayFromLogLine(const QString& line) {
  static const QRegularExpression re(kTimePrefix + QStringLiteral("extra [0-9A-Za-z_-]+: "));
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

bool TunnelManager::socksListeningFromLogLine(const QString& line) {
  return startsWith(line, QStringLiteral("norvane-tunnel SOCKS5 ")) &&
         clientMessage(line).contains(QLatin1String("] listening on "));
}

std::optional<TunnelState> TunnelManager::stateForLogLine(const QString& line) {
  if (socksListeningFromLogLine(line)) return TunnelState::connected();
  if (startsWith(line, kConnected)) return TunnelState::connected();
  if (startsWith(line, kMigrated)) return TunnelState::connected();
  if (startsWith(line, kLost)) return TunnelState::connecting();
  return std::nullopt;
}

std::optional<bool> TunnelManager::protectionFromLogLine(const QString& line) {
  if (startsWith(line, QStringLiteral("tun: no tunnel for ")) &&
      clientMessage(line).contains(QLatin1String("restoring direct internet")))
    return false;
  if (startsWith(line, kConnected) || startsWith(line, kMigrated)) return true;
  return std::nullopt;
}

std::optional<bool> TunnelManager::noInternetFromLogLine(const QString& line) {
  if (startsWith(line, QStringLiteral("probe: internet: unreachable"))) return true;
  if (startsWith(line, QStringLiteral("probe: internet: reachable again"))) return false;
  if (startsWith(line, kConnected) || startsWith(line, kLost)) return false;
  return std::nullopt;
}

std::optional<int> TunnelManager::portFromLogLine(const QString& line, const QString& marker) {
  if (!startsWith(line, marker)) return std::nullopt;
  QString last = line.mid(kTimePrefixLength + marker.size()).split(':').last();
  static const QRegularExpression number(QStringLiteral("^[+-]?\\d+$"));
  if (!number.match(last).hasMatch()) return std::nullopt;
  bool ok = false;
  int port = last.toInt(&ok);
  if (!ok) return std::nullopt;
  return port;
}

std::optional<QString> TunnelManager::deviceAddressFromLogLine(const QString& line) {
  static const QString marker = QStringLiteral("auth: device identity ");
  if (!startsWith(line, marker)) return std::nullopt;
  QString rest = line.mid(kTimePrefixLength + marker.size()).trimmed();
  QString word = rest.section(' ', 0, 0);
  static const QRegularExpression hex10(QStringLiteral("^[0-9A-Fa-f]{10}$"));
  if (!hex10.match(word).hasMatch()) return std::nullopt;
  return word.toLower();
}

std::optional<TunnelManager::Refusal> TunnelManager::refusalForLogLine(const QString& line) {
  auto reply = serverReplyFromLogLine(line);
  if (!reply) return std::nullopt;
  if (reply->text.contains(QLatin1String("vpn entitlement expired")))
    return Refusal::entitlementExpired;
  if (reply->text.contains(QLatin1String("device revoked"))) return Refusal::deviceRevoked;
  if (reply->text.contains(QLatin1String("access revoked"))) return Refusal::accessRevoked;
  return std::nullopt;
}

bool TunnelManager::fatalAuthFromLogLine(const QString& line) {
  auto reply = serverReplyFromLogLine(line);
  return reply && (reply->rejected || isFatalAuthFailure(reply->text));
}

bool TunnelManager::serverFullFromLogLine(const QString& line) {
  auto reply = serverReplyFromLogLine(line);
  return reply && reply->text.contains(QLatin1String("server full"));
}

bool TunnelManager::routeConflictFromLogLine(const QString& line) {
  return startsWith(line, QStringLiteral("tun: ")) &&
         clientMessage(line).contains(QLatin1String("another full-tunnel VPN owns 0/1 via "));
}

std::optional<bool> TunnelManager::socksTunnelLostFromLogLine(const QString& line) {
  static const QRegularExpression lost(
      kTimePrefix + QStringLiteral("socks: tunnel lost — retrying with the next connection$"));
  static const QRegularExpression back(kTimePrefix + QStringLiteral("socks: tunnel back$"));
  if (lost.match(line).hasMatch()) return true;
  if (back.match(line).hasMatch() || startsWith(line, QStringLiteral("tunnel open → ")))
    return false;
  return std::nullopt;
}

std::optional<QString> TunnelManager::failureCauseFromLogLine(const QString& line) {
  // The client appends the likely cause of a failed dial or sign-in after " — ", in fixed words,
  // at the end of the line of the step that failed (the tunnel loop, a SOCKS connection).
  static const QRegularExpression failed(
      kTimePrefix + QStringLiteral("(?:tun: |dial server: |SOCKS tunnel setup: )"));
  if (!failed.match(line).hasMatch()) return std::nullopt;
  static const QRegularExpression web(QStringLiteral(
      " — the server answered in HTTP \\(.*\\): -server names a web server, not the tunnel "
      "server$"));
  static const QRegularExpression obfs(QStringLiteral(
      " — the server's frames do not fit -obfs [0-9A-Za-z_-]+: use the obfuscation the server "
      "uses$"));
  auto endsWith = [&](const char* hint) {
    return line.endsWith(QStringLiteral(" — ") + QString::fromUtf8(hint));
  };
  if (endsWith("the server ended the TLS handshake: does it serve TLS on this port? (without TLS "
               "on the server, drop -tls)"))
    return L("The server does not use TLS on this port: turn TLS off in Settings, under Advanced");
  if (web.match(line).hasMatch())
    return L("The server address leads to a web server, not the tunnel server: check the Server "
             "address in Settings");
  if (obfs.match(line).hasMatch())
    return L("The server uses another obfuscation: choose its Obfs in Settings, under Advanced");
  if (endsWith("the server ended the multiplexed session: is -mux on at the server too? (and "
               "NV_KEY the server's key?)") ||
      endsWith("the server's answer is not a tunnel frame: are -mux and -obfs set as at the "
               "server?"))
    return L("The server speaks the tunnel differently: check Transport and Obfs in Settings, "
             "under Advanced");
  static const QRegularExpression key(QStringLiteral(
      " — the server closed the sign-in, as it does when any of these is not the server's: the "
      "key \\(NV_KEY\\), -obfs [0-9A-Za-z_-]+, -mux (?:on|off), -replay-protect (?:on|off)$"));
  if (key.match(line).hasMatch())
    return L("The server closed the sign-in: the key in Settings may be out of date. Sign out "
             "and sign in again");
  if (endsWith("no answer to the sign-in: is -server the tunnel server's address and port?"))
    return L("The server does not answer the sign-in: check the Server address and port in "
             "Settings");
  return std::nullopt;
}

void TunnelManager::noteFailureCause(const QString& line) {
  // A working tunnel ends the run of failures.
  if (startsWith(line, kConnected) || startsWith(line, kMigrated) ||
      startsWith(line, QStringLiteral("tunnel open → ")) ||
      socksTunnelLostFromLogLine(line) == false)
    return clearFailureHint();
  auto cause = failureCauseFromLogLine(line);
  if (!cause) return;
  // In SOCKS mode the client says a failure once for all the connections that meet it until
  // the tunnel is back (then how many did): one line there already is the run of failures.
  static const QRegularExpression socks(
      kTimePrefix + QStringLiteral("(?:dial server: |SOCKS tunnel setup: )"));
  if (socks.match(line).hasMatch()) {
    failureCauseRepeats_ = kFailureHintRepeats;
  } else {
    failureCauseRepeats_ = *cause == failureCause_ ? failureCauseRepeats_ + 1 : 1;
  }
  failureCause_ = *cause;
  if (failureCauseRepeats_ >= kFailureHintRepeats)
    set(failureHint_, std::optional<QString>(*cause), &TunnelManager::failureHintChanged);
  else if (failureHint_ && *failureHint_ != *cause)
    set(failureHint_, std::optional<QString>(), &TunnelManager::failureHintChanged);
}

void TunnelManager::clearFailureHint() {
  failureCause_.clear();
  failureCauseRepeats_ = 0;
  set(failureHint_, std::optional<QString>(), &TunnelManager::failureHintChanged);
}

void TunnelManager::forgetDeviceAddress() {
  set(deviceAddress_, std::optional<QString>(), &TunnelManager::deviceAddressChanged);
}

void TunnelManager::setServerNotAnswering(bool value) {
  // Only a connected SOCKS session has tunnels to lose; any other state ends the retries.
  if (value && !(socksActive_ && state_.is(TunnelState::Kind::connected))) return;
  if (value && !serverRetryTimer_)
    serverRetryTimer_ = deps_.scheduler->every(kServerRetryMs, [self = QPointer(this)] {
      if (self) self->fetchExitIP();
    });
  if (!value && serverRetryTimer_) deps_.scheduler->cancel(std::exchange(serverRetryTimer_, 0));
  set(serverNotAnswering_, value, &TunnelManager::serverNotAnsweringChanged);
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
  if (fatalAuthFromLogLine(line)) {
    rejectExpiredSession();
    return;
  }
  parseTunAssignment(line);
  noteFailureCause(line);
  if (routeConflictFromLogLine(line)) routeConflictFallback_ = true;
  if (socksActive_ && socksListeningFromLogLine(line)) {
    // The client holds its port from this line on, whether or not anything uses it yet.
    if (!proxyEnabled_) enableSystemProxy();
  } else if (auto s = stateForLogLine(line)) {
    if (s->is(TunnelState::Kind::connected))
      becomeConnected();
    else
      setState(*s);
  }
  if (auto p = protectionFromLogLine(line))
    set(unprotected_, !*p, &TunnelManager::unprotectedChanged);
  if (auto n = noInternetFromLogLine(line)) set(noInternet_, *n, &TunnelManager::noInternetChanged);
  if (serverFullFromLogLine(line)) set(serverFull_, true, &TunnelManager::serverFullChanged);
  if (state_.is(TunnelState::Kind::connected))
    set(serverFull_, false, &TunnelManager::serverFullChanged);
  if (auto lost = socksTunnelLostFromLogLine(line)) {
    if (socksActive_ && !state_.is(TunnelState::Kind::connected))
      socksLostEarly_ = *lost;
    else
      setServerNotAnswering(*lost);
  }
  if (startsWith(line, QStringLiteral("tunnel open → ")) && !exitIPAsked_) {
    exitIPAsked_ = true;
    fetchExitIP();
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
  qsizetype len = 0;
  if (startsWith(line, kConnected))
    len = kConnected.size();
  else if (startsWith(line, kMigrated))
    len = kMigrated.size();
  else
    return;
  QStringList pieces = line.mid(kTimePrefixLength + len).split(' ', Qt::SkipEmptyParts);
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
