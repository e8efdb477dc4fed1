#include "app/core/L.h"

#include <QTranslator>

#include "app/core/AppLanguage.h"

namespace {

// The tables keep every text in one context; the source text is the English key.
constexpr char kContext[] = "L";

QString lookup(const QString& key) {
  const QTranslator* t = AppLanguage::bundle();
  if (!t) return key;
  QString found = t->translate(kContext, key.toUtf8().constData());
  return found.isEmpty() ? key : found;
}

}  // namespace

QString L(const QString& key) { return lookup(key); }

QString L(const char* key) { return lookup(QString::fromUtf8(key)); }

QString LWithArgs(const QString& key, const QList<LArg>& args) {
  return formatPrintf(lookup(key), args, AppLanguage::locale());
}
