// A small HTTP/1.1 server on a loopback port the system picks, for tests: it answers each
// path with a scripted status and body and records every request. Serves on the test's
// event loop.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTcpServer>
#include <functional>

class HttpFixture : public QObject {
  Q_OBJECT
 public:
  struct Answer {
    int status = 200;
    QByteArray body;
    // When set, the body goes out at about this rate (a slow source), else all at once.
    qint64 bytesPerSecond = 0;
  };
  struct Request {
    QByteArray method;
    QByteArray target;                     // path and query as sent
    QMap<QByteArray, QByteArray> headers;  // names lower-cased
  };

  HttpFixture();
  quint16 port() const { return server_.serverPort(); }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }
  // Answers for a path (the query is ignored); unknown paths get 404.
  void set(const QByteArray& path, Answer answer) { answers_[path] = std::move(answer); }
  const QList<Request>& requests() const { return requests_; }
  // Requests so far whose path is path.
  int count(const QByteArray& path) const;

 signals:
  void requested();

 private:
  void serve(QTcpSocket* s);
  QTcpServer server_;
  QHash<QByteArray, Answer> answers_;
  QList<Request> requests_;
};

// Runs the event loop until pred holds or timeoutMs passes; whether it holds.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 15000);
