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
#include "app/tunnel/ClientLine.h"
#include "app/tunnel/FailureCause.h"
#include "app/tunnel/SystemProxy.h"
#include "app/tunnel/TunnelManager.h"

namespace {
const QString kConnected = QStringLiteral("tun: connected — ");
const QString kMigrated = QStringLiteral("tun: seamless migration → ");
const QString kLost = QStringLiteral("tun: tunnel lost");
// The client's own time prefix, which outside text cannot put at the start of a line.
using clientline::kTimePrefix;
using clientline::kTimePrefixLength;
QStringView clientMessage(const QString& line) { return clientline::message(line); }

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

bool TunnelManager::shutdownFromLogLine(const QString& line) {
  static const QRegularExpression re(
      kTimePrefix + QStringLiteral("tun: shutting down, restoring DNS and routes…$"));
  return re.match(line).hasMatch();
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

void TunnelManager::noteFailureCause(const QString& line) {
  // A working tunnel ends the run of failures.
  if (startsWith(line, kConnected) || startsWith(line, kMigrated) ||
      startsWith(line, QStringLiteral("tunnel open → ")) ||
      socksTunnelLostFromLogLine(line) == false)
    return clearFailureHint();
  // The proxy listens again: a cause that kept it from listening is over, whatever the server
  // says next.
  if (failureCause_.kind == FailureCause::Kind::portTaken && socksListeningFromLogLine(line))
    return clearFailureHint();
  auto cause = FailureCause::fromLogLine(line);
  if (!cause) return;
  // In SOCKS mode the client says a failure once for all the connections that meet it until
  // the tunnel is back (then how many did): one line there already is the run of failures.
  static const QRegularExpression socks(
      kTimePrefix + QStringLiteral("(?:dial server: |SOCKS tunnel setup: )"));
  if (cause->sayAtOnce() || socks.match(line).hasMatch()) {
    failureCauseRepeats_ = kFailureHintRepeats;
  } else {
    failureCauseRepeats_ = *cause == failureCause_ ? failureCauseRepeats_ + 1 : 1;
  }
  failureCause_ = *cause;
  // The hint says the latest cause or nothing: a cause the user cannot act on, or one not yet
  // seen often enough, takes an earlier cause's hint away.
  const bool shown = failureCauseRepeats_ >= kFailureHintRepeats &&
                     cause->kind != FailureCause::Kind::other;
  set(hintCause_, shown ? cause : std::nullopt, &TunnelManager::failureHintChanged);
}

std::optional<QString> TunnelManager::failureHint() const {
  if (!hintCause_) return std::nullopt;
  return hintCause_->text();
}

void TunnelManager::clearFailureHint() {
  failureCause_ = {};
  failureCauseRepeats_ = 0;
  set(hintCause_, std::optional<FailureCause>(), &TunnelManager::failureHintChanged);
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
  if (shutdownFromLogLine(line)) {
    // The client is ending (a signal, a boot-out): its tunnel carries nothing from this line
    // on, whether or not its end is seen yet.
    runEnding_ = true;
    if (state_.is(TunnelState::Kind::connected)) setState(TunnelState::connecting());
  }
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
  // A client that ended without lifting its kill switch left root's firewall in place; the next
  // one says whether it keeps those rules until its own replace them, or releases them.
  static const QRegularExpression previous(
      kTimePrefix + QStringLiteral("tun: kill switch left on by the previous session \\(pid "
                                   "\\d+\\) — (releasing it|kept until this session's rules "
                                   "replace it)$"));
  const auto left = previous.match(line);
  if (on.match(line).hasMatch() || (left.hasMatch() && left.capturedView(1) != u"releasing it"))
    set(killSwitchHeld_, true, &TunnelManager::killSwitchHeldChanged);
  else if (off.match(line).hasMatch() || left.hasMatch())
    set(killSwitchHeld_, false, &TunnelManager::killSwitchHeldChanged);
  QString text = line;
  text.remove(prefix);
  lastClientLine_ = text.trimmed().left(200);
}
