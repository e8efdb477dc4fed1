// The user's preferences: typed values under text keys, kept in one JSON document.
//
// Stands in for the standard user-defaults domain. Every change is written at once and
// atomically with mode 0600 (the document holds account state), and then copied the same way
// to "<name>.bak", the last document known to be whole. A document that cannot be read is set
// aside as "<name>.unreadable" rather than overwritten; the store starts from that copy when it
// reads, else empty. A write that fails leaves the store as it was, in memory too, so what it
// holds is always what the next start reads.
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

  // What loading found: the document read (or no document), a damaged one replaced by the last
  // whole copy, or a damaged one with no copy to take over, so the store started empty.
  enum class Recovery { none, restoredFromCopy, reset };
  Recovery recovery() const { return recovery_; }
  // Where a damaged document was set aside (empty when none was).
  QString asidePath() const { return aside_; }
  QString backupPath() const { return path_ + QStringLiteral(".bak"); }
  // The errno of the last write that failed, 0 when the last write succeeded.
  int lastWriteError() const;

  // Undefined when the key is missing.
  QJsonValue value(const QString& key) const;
  // The text under key, or none when the key is missing or holds another type.
  std::optional<QString> string(const QString& key) const;
  // A data value: raw bytes stored as their UTF-8 text. None when missing or not a data value.
  std::optional<QByteArray> data(const QString& key) const;

  // Each setter stores in memory, writes the document and returns whether the write succeeded;
  // on failure the value in memory goes back to what is stored. valueChanged is emitted either
  // way.
  bool setValue(const QString& key, const QJsonValue& value);
  bool setData(const QString& key, const QByteArray& bytes);
  bool remove(const QString& key);

 signals:
  void valueChanged(const QString& key);

 private:
  bool writeLocked();
  bool changeLocked(const QString& key, const std::optional<QJsonValue>& value);

  QString path_;
  QString aside_;
  Recovery recovery_ = Recovery::none;
  mutable QReadWriteLock lock_;
  QJsonObject doc_;
  int writeError_ = 0;
};
