// What the service tests share: a running nv-fakeservice, its CA standing in for the system's
// trust, and the arguments of the account calls aimed at it.
#pragma once

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>

#include "app/bootstrap/DoHResolver.h"
#include "app/core/Preferences.h"
#include "app/service/AuthService.h"
#include "app/service/GoogleAuthService.h"
#include "app/testing/FakeService.h"
#include "app/testing/QtPrinters.h"

class FakeServiceTest : public ::testing::Test {
 protected:
  explicit FakeServiceTest(FakeService::Options o = {}) : fake(o) {}
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
    setExtraTrustAnchors({fake.ca()});
    DoHResolver::setProviders({});
    Preferences::standard().remove(DoHResolver::kCacheKey);
  }
  void TearDown() override {
    setExtraTrustAnchors({});
    Preferences::standard().remove(QStringLiteral("keyFirst"));
  }
  void useKeyFirst(bool on) { Preferences::standard().setValue(QStringLiteral("keyFirst"), on); }
  // The tunnel's address on the fake's host; the API port is the fake's.
  AuthService::Target target(const QString& host = QStringLiteral("127.0.0.1")) const {
    AuthService::Target t;
    t.server = host + QStringLiteral(":8446");
    t.authProxyPort = QString::number(fake.apiPort());
    return t;
  }
  template <class T>
  static T run(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
  }

  FakeService fake;
};

// The transport error code inside a failure, wrapped as AuthError.network or not; 0 for none.
inline int transportCode(const ServiceError& e) {
  if (e.transport()) return e.transport()->code;
  if (e.is(AuthError::Kind::network)) return e.auth()->cause.code;
  return 0;
}

// The "ts=" of a Norvane-Device header value.
inline qint64 deviceHeaderTime(const QString& header) {
  for (const QString& part : header.split(QLatin1Char(';'))) {
    QString p = part.trimmed();
    if (p.startsWith(QLatin1String("ts="))) return p.mid(3).toLongLong();
  }
  return -1;
}

inline QString requestHeader(const QJsonValue& logEntry, const QString& name) {
  const QJsonObject h = logEntry.toObject().value("headers").toObject();
  for (auto it = h.begin(); it != h.end(); ++it) {
    if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value().toString();
  }
  return {};
}

// The browser of the Google sign-in tests: curl, following the consent page's redirect to the
// loopback listener. Records each URL it was given in opened (when given).
inline GoogleAuthService::UrlOpener browserStandIn(const QString& caFile,
                                                   QList<QUrl>* opened = nullptr) {
  return [caFile, opened](const QUrl& url) {
    if (opened) opened->append(url);
    auto* curl = new QProcess;
    QObject::connect(curl, &QProcess::finished, curl, &QObject::deleteLater);
    curl->start("curl", {"-sS", "-L", "-o", "/dev/null", "--max-time", "30", "--cacert", caFile,
                         url.toString(QUrl::FullyEncoded)});
    return true;
  };
}
