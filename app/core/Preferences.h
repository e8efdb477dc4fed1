// The user's preferences: typed values under text keys, kept in one JSON document.
//
// Stands in for the standard user-defaults domain. Every change is written at once and
// atomically with mode 0600 (the document holds account state). A document that cannot be
// read is set aside as "<name>.unreadable" rather than overwritten, and the store starts empty.
// Thread-safe: L() reads "appLanguage" from any thread.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <optional>

class Preferences : public QObject {
  Q_OBJECT
 public:
  // Loads the document at path (a missing file is an empty store).
  explicit Preferences(QString path, QObject* parent = nullptr);

  // The process-wide store in AppPaths::configDir(), created on first use.
  static Preferences& standard();

  QString path() const { return path_; }

  // Undefined when the key is missing.
  QJsonValue value(const QString& key) const;
  // The text under key, or none when the key is missing or holds another type.
  std::optional<QString> string(const QString& key) const;
  // A data value: raw bytes stored as their UTF-8 text. None when missing or not a data value.
  std::optional<QByteArray> data(const QString& key) const;

  // Each setter stores in memory, writes the document and returns whether the write succeeded;
  // valueChanged is emitted either way.
  bool setValue(const QString& key, const QJsonValue& value);
  bool setData(const QString& key, const QByteArray& bytes);
  bool remove(const QString& key);

 signals:
  void valueChanged(const QString& key);

 private:
  bool writeLocked() const;

  QString path_;
  mutable QReadWriteLock lock_;
  QJsonObject doc_;
};
