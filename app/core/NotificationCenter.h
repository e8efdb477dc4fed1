// The application's notice board: named notifications posted by one part, observed by others
// that have no reference to the poster (language change, usage history cleared).
#pragma once

#include <QObject>
#include <QString>

class NotificationCenter : public QObject {
  Q_OBJECT
 public:
  static NotificationCenter& defaultCenter();
  // Emits notified(name) to every observer, synchronously on the calling thread's side of
  // each connection.
  void post(const QString& name) { emit notified(name); }

 signals:
  void notified(const QString& name);
};

// Observed by the menu's compact bandwidth view; posted by nothing in this application.
inline const QString usageHistoryDidClear = QStringLiteral("NorvaneTunnel.UsageHistoryDidClear");
