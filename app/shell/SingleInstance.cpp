#include "app/shell/SingleInstance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include "app/core/AppPaths.h"
#include "app/core/PrivateDir.h"

namespace {

// Whether the other end of a connected local socket runs as this user.
bool peerIsThisUser(qintptr fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd < 0 || ::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {}

QString SingleInstance::nameIn(const QString& folder) {
  return QDir(folder).filePath(QStringLiteral("norvanetunnel-instance"));
}

QString SingleInstance::defaultName() {
  if (auto run = PrivateDir::runtimeDir()) return nameIn(*run);
  if (auto support = AppPaths::supportDir())
    if (auto own = PrivateDir::made(QDir(*support).filePath(QStringLiteral("run"))))
      return nameIn(*own);
  return {};
}

bool SingleInstance::forward(const QStringList& args, int timeoutMs) const {
  if (name_.isEmpty()) return false;
  QLocalSocket s;
  s.connectToServer(name_);
  if (!s.waitForConnected(timeoutMs)) return false;
  // A listener of another account never gets the links (they can carry invitation tokens).
  if (!peerIsThisUser(s.socketDescriptor())) return false;
  QByteArray out;
  for (const QString& a : args) out += a.toUtf8().toPercentEncoding() + '\n';
  out += '\n';  // the end of the message
  s.write(out);
  if (!s.waitForBytesWritten(timeoutMs)) return false;
  // The running instance answers once it has the message, so nothing is lost when we end.
  return s.waitForReadyRead(timeoutMs) && s.readAll().startsWith("ok");
}

bool SingleInstance::listen() {
  if (name_.isEmpty()) return true;
  // The lock, not the socket, decides who runs: with access options set, QLocalServer binds in a
  // private folder and renames over the name, so a second listen() would quietly take the name
  // from a running instance. A lock left by a crashed instance is stale (its process is gone).
  const QString lockPath =
      (name_.contains(QLatin1Char('/')) ? name_ : QDir::temp().filePath(name_)) + QLatin1String(".lock");
  lock_ = std::make_unique<QLockFile>(lockPath);
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    lock_.reset();
    return false;
  }
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(name_);  // a socket file left by a crashed instance
  if (!server_->listen(name_)) return false;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      if (!peerIsThisUser(s->socketDescriptor())) {
        s->abort();
        s->deleteLater();
        continue;
      }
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

SingleInstance::~SingleInstance() {
  // The socket goes before the lock, so a new instance never finds our socket after taking it.
  delete server_;
  server_ = nullptr;
}
