// The one-shot sign-in through nv-client: start "nv-client ... -auth-bootstrap", write one
// JSON request on its standard input, and read its answer from standard output.
// g++ 12 reports the coroutine result's variant, moved into the task by co_return, as maybe
// uninitialised inside Qt's and libstdc++'s headers: a known false positive of its inliner.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <qcoro/qcorosignal.h>

#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>

#include "app/core/AppLog.h"
#include "app/core/L.h"
#include "app/service/AuthService.h"

namespace {

// A client that runs away with its output cannot fill the application's memory; what decides
// the outcome (the last lines) is kept.
constexpr qsizetype kMaxOutputBytes = 1024 * 1024;

// Installed by the program at start (the tunnel side knows where the client lives); without
// one the sign-in reports the client as not found.
std::function<std::optional<QString>()>& clientLocator() {
  static std::function<std::optional<QString>()> locator;
  return locator;
}

std::optional<QString> decodeUtf8(const QByteArray& bytes) {
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString s = dec(bytes);
  if (dec.hasError()) return std::nullopt;
  return s;
}

QStringList splitLines(const QString& text) {
  static const QRegularExpression breaks(
      QStringLiteral("\r\n|[\n\r\u000B\u000C\u0085\u2028\u2029]"));
  return text.split(breaks, Qt::SkipEmptyParts);
}

QString trimSpacesAndTabs(const QString& s) {
  qsizetype b = 0, e = s.size();
  auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.mid(b, e - b);
}

void appendBounded(QByteArray& buf, const QByteArray& more) {
  buf += more;
  if (buf.size() > kMaxOutputBytes) buf.remove(0, buf.size() - kMaxOutputBytes);
}

AuthError failure(const QString& text) { return AuthError::networkText(text); }

// The client's last words on a failed one-shot sign-in, as the sign-in window says them: what
// most likely went wrong and what to change. Words it has no reading for are shown as they are.
QString worded(const QString& clientText) {
  const QString t = clientText.toLower();
  if (!t.contains(QLatin1String("dial: "))) return clientText;
  if (t.contains(QLatin1String("not our reality server")) ||
      t.contains(QLatin1String("did not present an ed25519 reality certificate")) ||
      t.contains(QLatin1String("server cert not verified")))
    return L("The server at this address is not the REALITY server these settings name. Check "
             "the public key and server name in Settings, under Advanced");
  if (t.contains(QLatin1String("reality: tls handshake: ")) &&
      (t.endsWith(QLatin1String(": eof")) || t.contains(QLatin1String("unexpected eof")) ||
       t.contains(QLatin1String("connection reset"))))
    return L("The server at this address ended the REALITY handshake: it does not serve REALITY "
             "there. Check the server address, or choose the server's transport in Settings, "
             "under Advanced");
  if (t.contains(QLatin1String("connection refused")))
    return L("Nothing answers at the server address (connection refused). Check the server "
             "address and port");
  if (t.contains(QLatin1String("i/o timeout")))
    return L("The server did not answer in time. Check the server address and port, and this "
             "computer's connection");
  return clientText;
}

}  // namespace

void AuthService::setClientLocator(std::function<std::optional<QString>()> locator) {
  clientLocator() = std::move(locator);
}

std::optional<QJsonObject> AuthService::bootstrapJSON(const QByteArray& out) {
  QJsonDocument whole = QJsonDocument::fromJson(out);
  if (whole.isObject()) return whole.object();
  std::optional<QString> text = decodeUtf8(out);
  if (!text) return std::nullopt;
  QStringList lines = splitLines(*text);
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    QString line = trimSpacesAndTabs(*it);
    if (!line.startsWith(QLatin1Char('{'))) continue;
    QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
    if (doc.isObject()) return doc.object();
  }
  return std::nullopt;
}

QString AuthService::bootstrapFailureMessage(const QByteArray& out, const QByteArray& err,
                                             int status) {
  QStringList lines;
  for (const QString& l : splitLines(decodeUtf8(err).value_or(QString()))) {
    QString t = trimSpacesAndTabs(l);
    if (!t.isEmpty()) lines.append(t);
  }
  QString lastPlain;
  for (const QString& l : lines) {
    QString lower = l.toLower();
    if (!lower.contains(QLatin1String("reality: server-name=")) &&
        !lower.contains(QLatin1String("utls enabled")) &&
        !lower.contains(QLatin1String("tls enabled"))) {
      lastPlain = l;
    }
  }
  if (!lastPlain.isEmpty()) return lastPlain;
  if (!lines.isEmpty()) return lines.last();
  QString o = decodeUtf8(out).value_or(QString()).trimmed();
  if (!o.isEmpty()) return o;
  if (status == 0) return QStringLiteral("nv-client -auth-bootstrap produced no output");
  return QStringLiteral("nv-client -auth-bootstrap failed (exit %1)").arg(status);
}

QCoro::Task<ServiceResult<QJsonObject>> AuthService::realityBootstrap(QString server,
                                                                      RealityParams reality,
                                                                      QJsonObject request) {
  std::optional<QString> program = clientLocator() ? clientLocator()() : std::nullopt;
  if (!program) {
    co_return failure(QStringLiteral("nv-client not found — place it at /usr/local/bin/nv-client"));
  }
  const QStringList args = {
      QStringLiteral("-transport"),
      QStringLiteral("reality"),
      QStringLiteral("-server"),
      server,
      QStringLiteral("-reality-public-key"),
      reality.publicKey,
      QStringLiteral("-reality-short-id"),
      reality.shortID,
      QStringLiteral("-reality-server-name"),
      reality.serverName,
      QStringLiteral("-reality-fingerprint"),
      reality.fingerprint.isEmpty() ? QStringLiteral("chrome") : reality.fingerprint,
      QStringLiteral("-auth-bootstrap"),
  };
  QProcess proc;
  proc.setProgram(*program);
  proc.setArguments(args);
  QByteArray out, err;
  QObject::connect(&proc, &QProcess::readyReadStandardOutput, &proc,
                   [&] { appendBounded(out, proc.readAllStandardOutput()); });
  QObject::connect(&proc, &QProcess::readyReadStandardError, &proc,
                   [&] { appendBounded(err, proc.readAllStandardError()); });
  proc.start();
  // Only fork and exec are waited for here (the child's end is awaited below); a program
  // that cannot run is reported at once instead of after a timeout.
  if (!proc.waitForStarted(-1)) co_return failure(proc.errorString());

  // A child that ended before reading its input makes these writes fail; the outcome still
  // comes from what it wrote.
  proc.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
  proc.closeWriteChannel();
  if (proc.state() != QProcess::NotRunning) co_await qCoro(&proc, &QProcess::finished);
  appendBounded(out, proc.readAllStandardOutput());
  appendBounded(err, proc.readAllStandardError());
  const int status = proc.exitCode();

  std::optional<QJsonObject> answer = bootstrapJSON(out);
  // The client's own words stay readable in Logs when the window shows others.
  auto clientFailure = [](const QString& said) {
    const QString shown = worded(said);
    if (shown != said) AppLog::note(QStringLiteral("sign-in through nv-client failed: ") + said);
    return failure(shown);
  };
  if (!answer) co_return clientFailure(bootstrapFailureMessage(out, err, status));
  QJsonValue e = answer->value(QLatin1String("error"));
  if (!e.isString()) co_return *answer;
  const QString text = e.toString();
  if (text.toLower().contains(QLatin1String("invalid email or password"))) {
    co_return AuthError::of(AuthError::Kind::invalidCredentials);
  }
  if (isFatalAuthFailure(text)) co_return ConfigError::of(ConfigError::Kind::unauthorized);
  co_return clientFailure(text);
}
