#include "app/bootstrap/SharedSession.h"

#include <QCoreApplication>

QNetworkAccessManager& sharedSession() {
  // Owned by the application object so it goes before the event loop does.
  static QNetworkAccessManager* nam = new QNetworkAccessManager(QCoreApplication::instance());
  return *nam;
}
