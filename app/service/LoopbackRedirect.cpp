/*
 * Accepts connections on the loopback interface, collects each request until its headers are
 * complete, and turns the first matching GET into a callback URL. listen() must succeed before
 * redirectURI() is used, because the port is known only then. Every connection keeps its own
 * buffer and answered mark as properties of its socket, while done_ is shared by them all and lets
 * only one request through. Other requests get a 404 and leave the listener open.
 */
#include "app/service/LoopbackRedirect.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include "app/core/L.h"

namespace {
// A browser's GET with its headers fits easily; anything bigger is not our redirect.
constexpr qsizetype kMaxRequestBytes = 16 * 1024;
constexpr int kIdleMs = 30'000;

// The length is counted on the UTF-8 bytes, not on characters, so translated text is not cut
// short. disconnectFromHost() closes only after the pending data has been written.
void answer(QTcpSocket* s, const QByteArray& status, const QString& text) {
  QByteArray body = "<!doctype html><meta charset=\"utf-8\"><title>NorvaneTunnel</title><p>" +
                    text.toHtmlEscaped().toUtf8() + "</p>";
  s->write("HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\n" +
           "Content-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body);
  s->disconnectFromHost();
}
}  // namespace

LoopbackRedirect::LoopbackRedirect(QString path, QObject* parent)
    : QObject(parent), path_(std::move(path)) {
  connect(&server_, &QTcpServer::newConnection, this, &LoopbackRedirect::onConnection);
}

bool LoopbackRedirect::listen() { return server_.listen(QHostAddress::LocalHost, 0); }

QUrl LoopbackRedirect::redirectURI() const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path_));
}

void LoopbackRedirect::onConnection() {
  // One signal can stand for several waiting connections, so the queue is emptied each time.
  while (QTcpSocket* s = server_.nextPendingConnection()) {
    connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    // The timer is a child of the socket and goes with it.
    auto* idle = new QTimer(s);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, s, [s] { s->abort(); });
    // Never restarted when data arrives, so it limits the whole connection to 30 seconds, not just
    // a pause in it.
    idle->start(kIdleMs);
    connect(s, &QTcpSocket::readyRead, this, [this, s] {
      if (s->property("answered").toBool()) return;
      // A request may arrive in pieces; the earlier ones are kept in the socket's property until
      // the blank line is there.
      QByteArray buf = s->property("buf").toByteArray() + s->readAll();
      if (buf.size() > kMaxRequestBytes) {
        s->abort();
        return;
      }
      qsizetype end = buf.indexOf("\r\n\r\n");
      if (end < 0) {
        s->setProperty("buf", buf);
        return;
      }
      s->setProperty("answered", true);
      // "GET /path?query HTTP/1.1"
      QList<QByteArray> words = buf.left(buf.indexOf("\r\n")).split(' ');
      QUrl target = words.size() == 3 ? QUrl::fromEncoded(words[1]) : QUrl();
      if (words.value(0) != "GET" || target.path() != path_ || done_) {
        answer(s, "404 Not Found", QString());
        return;
      }
      done_ = true;
      answer(s, "200 OK",
             L("Sign-in finished. You can close this page and return to NorvaneTunnel."));
      // Must be built before the server closes, since a closed server reports port 0.
      QUrl callback = redirectURI();
      // The query is copied in its encoded form, so escapes such as "%2F" in the code reach the
      // receiver unchanged.
      callback.setQuery(target.query(QUrl::FullyEncoded), QUrl::StrictMode);
      server_.close();
      emit received(callback);
    });
  }
}
