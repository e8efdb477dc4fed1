#include "app/core/Preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include "app/core/AppPaths.h"
#include "app/core/AtomicFile.h"

Preferences::Preferences(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) {
  QFile f(path_);
  if (!f.exists()) return;
  QByteArray bytes;
  if (f.open(QIODevice::ReadOnly)) bytes = f.readAll();
  QJsonParseError err{};
  QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  if (err.error == QJsonParseError::NoError && doc.isObject()) {
    doc_ = doc.object();
    return;
  }
  // Keep what cannot be read for the user to recover; the next write would destroy it.
  QString aside = path_ + ".unreadable";
  QFile::remove(aside);
  QFile::rename(path_, aside);
}

Preferences& Preferences::standard() {
  static Preferences* instance = [] {
    auto* p = new Preferences(QDir(AppPaths::configDir()).filePath("preferences.json"));
    // The first use may come from a worker thread (L() in a service error); the store belongs
    // to the main thread, where its observers live.
    if (auto* app = QCoreApplication::instance()) p->moveToThread(app->thread());
    return p;
  }();
  return *instance;
}

QJsonValue Preferences::value(const QString& key) const {
  QReadLocker l(&lock_);
  return doc_.value(key);
}

std::optional<QString> Preferences::string(const QString& key) const {
  QJsonValue v = value(key);
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

std::optional<QByteArray> Preferences::data(const QString& key) const {
  auto s = string(key);
  if (!s) return std::nullopt;
  return s->toUtf8();
}

bool Preferences::setValue(const QString& key, const QJsonValue& value) {
  bool ok;
  {
    QWriteLocker l(&lock_);
    doc_.insert(key, value);
    ok = writeLocked();
  }
  emit valueChanged(key);
  return ok;
}

bool Preferences::setData(const QString& key, const QByteArray& bytes) {
  return setValue(key, QString::fromUtf8(bytes));
}

bool Preferences::remove(const QString& key) {
  bool ok;
  {
    QWriteLocker l(&lock_);
    doc_.remove(key);
    ok = writeLocked();
  }
  emit valueChanged(key);
  return ok;
}

bool Preferences::writeLocked() const {
  QDir().mkpath(QFileInfo(path_).absolutePath());
  return writeFileAtomically(path_, QJsonDocument(doc_).toJson(QJsonDocument::Indented), 0600);
}
