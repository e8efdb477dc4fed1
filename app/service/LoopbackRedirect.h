// The receiving end of an OAuth redirect to the loopback interface (RFC 8252, section 7.3):
// a listener on 127.0.0.1 with a port of the system's choice, that takes the first request
// for its path, answers it with a short page and hands over the full callback URL.
#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

class LoopbackRedirect : public QObject {
  Q_OBJECT
 public:
  explicit LoopbackRedirect(QString path, QObject* parent = nullptr);
  // False when no loopback port can be had.
  bool listen();
  // "http://127.0.0.1:<port><path>"
  QUrl redirectURI() const;

 signals:
  // Once, with the URL the browser was sent to.
  void received(const QUrl& callback);

 private:
  void onConnection();

  QString path_;
  QTcpServer server_;
  bool done_ = false;
};
