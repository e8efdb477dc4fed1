// nv-fakecoord (the stand-in coordination server of the device networks) as a child process of
// one test, on a loopback port the system picks. The constructor waits, with a generous bound,
// for its "listening" line; the destructor stops it.
#pragma once

#include <QJsonArray>
#include <QProcess>
#include <QString>

class FakeCoord {
 public:
  // holdSeconds: how long a routes request for an unchanged version is held open before the
  // coordinator answers 204 without a body.
  explicit FakeCoord(double holdSeconds = 0.2);
  ~FakeCoord();

  bool ok() const { return !base_.isEmpty(); }
  QString failure() const { return failure_; }
  // "http://127.0.0.1:PORT", without a trailing "/".
  QString base() const { return base_; }

  // Publishes a new version of the network's routes (a JSON array); its version, 0 on failure.
  int publishRoutes(const QString& network, const QJsonArray& routes);
  // Every request so far whose path starts with prefix.
  QJsonArray log(const QString& prefix = QString());

 private:
  QProcess proc_;
  QString base_;
  QString failure_;
};
