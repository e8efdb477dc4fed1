/*
 * Derives the platform's names from Qt's system information. The other functions branch on what
 * name() returns, so its spellings must stay in step with their comparisons.
 */
#include "app/core/AppPlatform.h"

#include <QSysInfo>

namespace AppPlatform {

QString name() {
  const QString kernel = QSysInfo::kernelType().toLower();
  // Qt reports the macOS kernel as "darwin".
  return kernel == QLatin1String("darwin") ? QStringLiteral("macos") : kernel;
}

QString displayName() {
  const QString n = name();
  if (n == QLatin1String("macos")) return QStringLiteral("macOS");
  if (n == QLatin1String("linux")) return QStringLiteral("Linux");
  const QString product = QSysInfo::productType();
  // Reached on other kernels; the kernel type stands in for an empty product type.
  return product.isEmpty() ? QSysInfo::kernelType() : product;
}

QString fallbackDeviceName() {
  if (name() == QLatin1String("macos")) return QStringLiteral("Mac");
  const QString product = QSysInfo::prettyProductName();
  return product.isEmpty() ? QStringLiteral("Computer") : product;
}

bool hasAppleWallet() { return name() == QLatin1String("macos"); }

}  // namespace AppPlatform
