/*
 * Splits the application version at spaces: "1.0 1" gives "1.0" and "1", and repeated spaces count
 * as one.
 */
#include "app/core/AppVersion.h"

#include <QCoreApplication>

namespace AppVersion {

QString shortVersion() {
  return QCoreApplication::applicationVersion().section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
}

QString build() {
  return QCoreApplication::applicationVersion().section(QLatin1Char(' '), 1, 1, QString::SectionSkipEmpty);
}

}  // namespace AppVersion
