#include "app/core/Preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include "app/core/AppPaths.h"
#include "app/core/AtomicFile.h"

namespace {

// The document at path when it reads as a JSON object.
std::optional<QJsonObject> readDocument(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  QJsonParseError err{};
  QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

}  // namespace

Preferences::Preferences(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) {
  // No document is a first start (or one the user cleared by removing it): the copy is not
  // brought back then.
  if (!QFile::exists(path_)) return;
  if (auto doc = readDocument(path_)) {
    doc_ = *doc;
    return;
  }
  // Keep what cannot be read for the user to recover; the next write would destroy it.
  aside_ = path_ + ".unreadable";
  QFile::remove(aside_);
  if (!QFile::rename(path_, aside_)) aside_.clear();
  if (auto copy = readDocument(backupPath())) {
    doc_ = *copy;
    recovery_ = Recovery::restoredFromCopy;
    QWriteLocker l(&lock_);
    writeLocked();
    return;
  }
  recovery_ = Recovery::reset;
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
    ok = changeLocked(key, value);
  }
  emit valueChanged(key);
  return ok;
}

bool Preferences::changeLocked(const QString& key, const std::optional<QJsonValue>& value) {
  const bool had = doc_.contains(key);
  const QJsonValue before = doc_.value(key);
  if (value)
    doc_.insert(key, *value);
  else
    doc_.remove(key);
  if (writeLocked()) return true;
  // Not stored: the next start would not see it, so neither does anyone now.
  if (had)
    doc_.insert(key, before);
  else
    doc_.remove(key);
  return false;
}

int Preferences::lastWriteError() const {
  QReadLocker l(&lock_);
  return writeError_;
}

bool Preferences::setData(const QString& key, const QByteArray& bytes) {
  return setValue(key, QString::fromUtf8(bytes));
}

bool Preferences::remove(const QString& key) {
  bool ok;
  {
    QWriteLocker l(&lock_);
    ok = changeLocked(key, std::nullopt);
  }
  emit valueChanged(key);
  return ok;
}

bool Preferences::writeLocked() {
  QDir().mkpath(QFileInfo(path_).absolutePath());
  const QByteArray bytes = QJsonDocument(doc_).toJson(QJsonDocument::Indented);
  writeError_ = 0;
  if (!writeFileAtomically(path_, bytes, 0600, &writeError_)) return false;
  // A copy that fails to be written leaves the previous one, which is still whole.
  writeFileAtomically(backupPath(), bytes, 0600);
  return true;
}
