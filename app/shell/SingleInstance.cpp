#include "app/shell/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <unistd.h>

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {}

QString SingleInstance::defaultName() {
  return QStringLiteral("norvanetunnel-%1").arg(::getuid());
}

bool SingleInstance::forward(const QStringList& args, int timeoutMs) const {
  QLocalSocket s;
  s.connectToServer(name_);
  if (!s.waitForConnected(timeoutMs)) return false;
  QByteArray out;
  for (const QString& a : args) out += a.toUtf8().toPercentEncoding() + '\n';
  out += '\n';  // the end of the message
  s.write(out);
  if (!s.waitForBytesWritten(timeoutMs)) return false;
  // The running instance answers once it has the message, so nothing is lost when we end.
  return s.waitForReadyRead(timeoutMs) && s.readAll().startsWith("ok");
}

bool SingleInstance::listen() {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) {
    // A socket file left by a crashed instance: nobody answers on it, so take it over.
    QLocalSocket probe;
    probe.connectToServer(name_);
    if (probe.waitForConnected(500)) return false;
    QLocalServer::removeServer(name_);
    if (!server_->listen(name_)) return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QLocalSocket::readyRead, s, [this, s] {
        const QByteArray all = s->peek(s->bytesAvailable());
        if (!all.endsWith("\n\n") && all != "\n") {
          if (all.size() > 64 * 1024) s->abort();  // not one of ours
          return;
        }
        s->readAll();
        QStringList args;
        for (const QByteArray& line : all.split('\n'))
          if (!line.isEmpty()) args << QString::fromUtf8(QByteArray::fromPercentEncoding(line));
        s->write("ok\n");
        s->flush();
        emit received(args);
      });
    }
  });
  return true;
}
