// nv-fakeservice as a child process of one test: a fresh state folder, the API listener and,
// when asked, the DNS-over-HTTPS and Google listeners, all on loopback ports the system picks.
// The constructor waits (with a generous bound) for the program's "ready" line; the
// destructor stops it. Control calls go to its /_control/ endpoints.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

class FakeService {
 public:
  struct Options {
    bool doh = false;
    bool google = false;
    QStringList certNames;
    QString seedPath;  // "" = the built-in seed
  };
  explicit FakeService(const Options& options);
  FakeService() : FakeService(Options{}) {}
  ~FakeService();

  bool ok() const { return ready_; }
  QString failure() const { return failure_; }

  QUrl api() const { return api_; }
  QUrl doh() const { return doh_; }
  QUrl google() const { return google_; }
  quint16 apiPort() const { return static_cast<quint16>(api_.port()); }
  QSslCertificate ca() const { return ca_; }
  // SHA-256 of the server certificate's DER, lower-case hex.
  QString leafSha256() const { return leafSha256_; }
  QString stateDir() const { return dir_.path(); }

  // POST /_control/<what> with a JSON body; the answer's JSON (null when none).
  QJsonValue control(const QString& what, const QJsonObject& body);
  // A scripted answer for the next `times` requests to path.
  void fault(const QJsonObject& spec) { control(QStringLiteral("fault"), spec); }
  // Every request so far, optionally only those to path.
  QJsonArray log(const QString& path = QString());
  QString totpCode(const QString& email);

 private:
  QTemporaryDir dir_;
  QProcess proc_;
  bool ready_ = false;
  QString failure_;
  QUrl api_, doh_, google_;
  QSslCertificate ca_;
  QString leafSha256_;
};
