/*
 * Runs the fake service as a child process, learns its addresses from its standard output and then
 * talks to it over HTTP. Once the service is ready, the constructor reads its CA certificate and
 * the server certificate's fingerprint from the state folder. control() depends on both the API
 * address and that fingerprint, so it is of use only after a successful start. log() and
 * totpCode() go through control() and come back empty when it fails.
 */
#include "app/testing/FakeService.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>

#include "app/bootstrap/HttpExchange.h"

namespace {

constexpr int kStartBoundMs = 60'000;

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

FakeService::FakeService(const Options& o) {
  QStringList args = {QStringLiteral("--state-dir"), dir_.path(), QStringLiteral("--listen"),
                      QStringLiteral("127.0.0.1:0")};
  if (o.doh) args << QStringLiteral("--doh-listen") << QStringLiteral("127.0.0.1:0");
  if (o.google) args << QStringLiteral("--google-listen") << QStringLiteral("127.0.0.1:0");
  for (const QString& n : o.certNames) args << QStringLiteral("--cert-name") << n;
  if (!o.seedPath.isEmpty()) args << QStringLiteral("--seed") << o.seedPath;
  // Only the error channel is passed on to the test's own output; standard output stays readable
  // for the start-up lines.
  proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  proc_.start(QStringLiteral(NV_FAKESERVICE_PATH), args);
  if (!proc_.waitForStarted(kStartBoundMs)) {
    failure_ = QStringLiteral("nv-fakeservice did not start: ") + proc_.errorString();
    return;
  }
  // One deadline covers the whole loop, so a service that keeps printing cannot extend the wait.
  QDeadlineTimer deadline(kStartBoundMs);
  QByteArray pending;
  while (!ready_ && !deadline.hasExpired()) {
    // Lines already buffered are taken first, since waitForReadyRead() waits for new data.
    if (!proc_.canReadLine() &&
        !proc_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
      break;
    }
    while (proc_.canReadLine()) {
      QByteArray line = proc_.readLine().trimmed();
      QList<QByteArray> w = line.split(' ');
      if (line == "ready") {
        ready_ = true;
      } else if (w.size() == 3 && w[0] == "listening") {
        QUrl url(QString::fromUtf8(w[2]));
        if (w[1] == "api") api_ = url;
        if (w[1] == "doh") doh_ = url;
        if (w[1] == "google") google_ = url;
      }
    }
  }
  if (!ready_) {
    failure_ = QStringLiteral("nv-fakeservice gave no \"ready\" line");
    return;
  }
  QList<QSslCertificate> cas = QSslCertificate::fromData(readFile(dir_.filePath("ca.pem")));
  if (!cas.isEmpty()) ca_ = cas.first();
  leafSha256_ = QString::fromLatin1(readFile(dir_.filePath("server.sha256")).trimmed());
}

// Asks the process to end, kills it after ten seconds and waits again, all before the members,
// including the state folder, are destroyed.
FakeService::~FakeService() {
  if (proc_.state() != QProcess::NotRunning) {
    proc_.terminate();
    if (!proc_.waitForFinished(10'000)) proc_.kill();
    proc_.waitForFinished(10'000);
  }
}

// "log" and "state" are fetched with GET and ignore body. The result is null when the exchange
// fails or the answer is neither a JSON object nor an array.
QJsonValue FakeService::control(const QString& what, const QJsonObject& body) {
  QNetworkAccessManager nam;
  HttpRequest req;
  req.url = api_.resolved(QUrl(QStringLiteral("/_control/") + what));
  if (what == QLatin1String("log") || what == QLatin1String("state")) {
    req.method = "GET";
  } else {
    req.method = "POST";
    req.setHeader("Content-Type", "application/json");
    req.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
  }
  HttpOptions opts;
  opts.maxBodyBytes = 256 * 1024 * 1024;
  // The fake's own certificate, whatever the test did to the trust anchors.
  const QString pin = leafSha256_;
  opts.trustOverride = [pin](const QSslCertificate& leaf) {
    return certificateSha256Hex(leaf) == pin;
  };
  // Blocks the caller but runs an event loop meanwhile, so the test's own timers and slots may
  // fire during the call.
  HttpResult res = QCoro::waitFor(httpExchange(nam, req, opts));
  if (!res.ok()) return QJsonValue();
  QJsonDocument doc = QJsonDocument::fromJson(res->body);
  if (doc.isObject()) return doc.object();
  if (doc.isArray()) return doc.array();
  return QJsonValue();
}

// The whole log is fetched and filtered here; path must match exactly.
QJsonArray FakeService::log(const QString& path) {
  QJsonArray all = control(QStringLiteral("log"), {}).toArray();
  if (path.isEmpty()) return all;
  QJsonArray out;
  for (const QJsonValue& e : all) {
    if (e.toObject().value("path").toString() == path) out.append(e);
  }
  return out;
}

QString FakeService::totpCode(const QString& email) {
  return control(QStringLiteral("totp"), QJsonObject{{"email", email}})
      .toObject()
      .value("code")
      .toString();
}
