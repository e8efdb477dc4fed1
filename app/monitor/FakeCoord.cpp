/*
 * Launches a python3 child process, reads its standard output until it names the address it
 * listens on, then controls it over plain HTTP. The control calls block their caller but keep its
 * event loop running until the reply has finished, so other queued events and timers can fire
 * inside them. They build their URLs from the address learned at startup, so ok() has to hold
 * before they are used.
 */
#include "app/monitor/FakeCoord.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "app/monitor/HttpFixture.h"

namespace {

constexpr int kBoundMs = 30'000;

// One request to the coordinator; the answer's body, empty on a transport failure.
QByteArray exchange(const QString& url, const QByteArray& method, const QByteArray& body) {
  QNetworkAccessManager nam;
  QNetworkRequest req{QUrl(url)};
  req.setTransferTimeout(kBoundMs);
  if (!body.isEmpty()) req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  QNetworkReply* reply = nam.sendCustomRequest(req, method, body);
  waitUntil([&] { return reply->isFinished(); }, kBoundMs);
  const QByteArray out = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
  delete reply;
  return out;
}

}  // namespace

FakeCoord::FakeCoord(double holdSeconds) {
  // Only standard error is passed through to the test's own; standard output stays readable for
  // the loop below.
  proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  proc_.start(
      QStringLiteral("python3"),
      {QStringLiteral(NV_FAKECOORD_PATH), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
       QStringLiteral("--routes-hold"), QString::number(holdSeconds)});
  QDeadlineTimer deadline(kBoundMs);
  while (base_.isEmpty() && !deadline.hasExpired()) {
    // One read can bring several lines, so buffered ones are used up before waiting for more. The
    // wait also fails when the child exits or never started, which ends the loop early.
    if (!proc_.canReadLine() && !proc_.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
      break;
    const QList<QByteArray> w = proc_.readLine().trimmed().split(' ');
    if (w.size() == 3 && w[0] == "listening" && w[1] == "http")
      base_ = QStringLiteral("http://") + QString::fromLatin1(w[2]);
  }
  if (base_.isEmpty()) failure_ = QStringLiteral("nv-fakecoord gave no \"listening\" line");
}

FakeCoord::~FakeCoord() {
  if (proc_.state() == QProcess::NotRunning) return;
  proc_.terminate();
  if (!proc_.waitForFinished(10'000)) proc_.kill();
  proc_.waitForFinished(10'000);
}

int FakeCoord::publishRoutes(const QString& network, const QJsonArray& routes) {
  const QJsonObject body{{"network", network}, {"routes", routes}};
  const QByteArray answer = exchange(base_ + "/control/routes", "POST",
                                     QJsonDocument(body).toJson(QJsonDocument::Compact));
  // An empty or unreadable answer parses to an empty object, whose missing "version" becomes 0.
  return QJsonDocument::fromJson(answer).object().value("version").toInt();
}

QJsonArray FakeCoord::log(const QString& prefix) {
  const QJsonArray all =
      QJsonDocument::fromJson(exchange(base_ + "/control/log", "GET", {})).array();
  QJsonArray out;
  for (const QJsonValue& e : all)
    if (e.toObject().value("path").toString().startsWith(prefix)) out.append(e);
  return out;
}
