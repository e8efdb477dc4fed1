/*
 * Reads the stored device id, or makes and stores one when the file gives no text.
 */
#include "app/core/DeviceID.h"

#include <QFile>
#include <QUuid>

#include "app/core/AppPaths.h"
#include "app/core/AtomicFile.h"

QString DeviceID::loadOrCreate() {
  const QString path = AppPaths::deviceIdPath();
  QFile f(path);
  if (f.open(QIODevice::ReadOnly)) {
    QString text = QString::fromUtf8(f.readAll()).trimmed();
    if (!text.isEmpty()) return text;
  }
  // Dropping the four hyphens turns 36 characters into 32.
  QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).remove(u'-').toLower();
  writeFileAtomically(path, id.toUtf8());
  return id;
}
