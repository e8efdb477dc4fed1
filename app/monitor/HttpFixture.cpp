/*
 * Accepts loopback connections, cuts the incoming bytes into request heads, records each one and
 * writes the scripted answer back on the same socket. Everything is driven by signals, so a test
 * has to keep its event loop running, which waitUntil does while it polls a condition.
 */
#include "app/monitor/HttpFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

HttpFixture::HttpFixture() {
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* s = server_.nextPendingConnection()) {
      connect(s, &QTcpSocket::readyRead, this, [this, s] { serve(s); });
      connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
  });
}

int HttpFixture::count(const QByteArray& path) const {
  int n = 0;
  for (const Request& r : requests_) n += r.target.split('?').first() == path;
  return n;
}

void HttpFixture::serve(QTcpSocket* s) {
  // A head can arrive in pieces: the unfinished rest waits in the socket's "buf" property for the
  // next readyRead.
  QByteArray buf = s->property("buf").toByteArray() + s->readAll();
  for (;;) {
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0) break;
    const QList<QByteArray> lines = buf.left(end).split('\n');
    buf.remove(0, end + 4);
    Request req;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    req.method = first.value(0);
    req.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0)
        req.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    requests_.append(req);
    const Answer a = answers_.value(req.target.split('?').first(), Answer{404, "not found\n"});
    s->write("HTTP/1.1 " + QByteArray::number(a.status) + " X\r\n" +
             "Content-Type: application/json\r\nContent-Length: " +
             QByteArray::number(a.body.size()) + "\r\n\r\n");
    if (a.bytesPerSecond <= 0) {
      s->write(a.body);
    } else {
      constexpr int kTickMs = 50;
      // The timer belongs to the socket, so a client that hangs up early ends the pacing too.
      auto* pace = new QTimer(s);
      auto sent = std::make_shared<qsizetype>(0);
      // At 1000 bytes per second a tick sends 1000 * 50 / 1000 = 50 bytes. Below 20 the division
      // gives 0, and the minimum of 1 keeps the body moving.
      const qsizetype chunk = std::max<qint64>(1, a.bytesPerSecond * kTickMs / 1000);
      connect(pace, &QTimer::timeout, s, [s, pace, sent, chunk, body = a.body] {
        s->write(body.mid(*sent, chunk));
        *sent += chunk;
        if (*sent >= body.size()) pace->stop();
      });
      pace->start(kTickMs);
    }
    emit requested();
  }
  s->setProperty("buf", buf);
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0.
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}
