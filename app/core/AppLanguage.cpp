/*
 * Turns the stored preference into a language code, a strings table and a locale. "en" and "ru"
 * are taken as they are; any other value goes to systemLocale(), which tests can override. One
 * non-recursive mutex guards both the override and the table cache, so bundle() gets its code
 * before table() takes the lock.
 */
#include "app/core/AppLanguage.h"

#include <QMap>
#include <QMutex>
#include <QTranslator>
#include <memory>

#include "app/core/Preferences.h"

namespace {

QMutex& mutex() {
  static QMutex m;
  return m;
}

std::optional<QLocale>& systemOverride() {
  static std::optional<QLocale> o;
  return o;
}

// The compiled tables are embedded under :/i18n; each is loaded once and never changes.
const QTranslator* table(const QString& code) {
  static QMap<QString, std::shared_ptr<QTranslator>> tables;
  QMutexLocker l(&mutex());
  auto it = tables.find(code);
  if (it == tables.end()) {
    auto t = std::make_shared<QTranslator>();
    // A failed load is kept as a null entry, so a language without a table is tried once and then
    // answers nullptr.
    if (!t->load(QStringLiteral(":/i18n/norvane_%1.qm").arg(code))) t.reset();
    it = tables.insert(code, t);
  }
  return it->get();
}

}  // namespace

QString AppLanguage::preference() {
  return Preferences::standard().string(QString::fromLatin1(kPreferenceKey)).value_or("system");
}

std::optional<QString> AppLanguage::languageCode() {
  QString pref = preference();
  if (pref == QStringLiteral("en") || pref == QStringLiteral("ru")) return pref;
  QLocale sys = systemLocale();
  if (sys.language() == QLocale::C || sys.language() == QLocale::AnyLanguage) return std::nullopt;
  QString name = sys.name();  // "de_DE"
  // "de_DE" gives "de"; without an underscore the index is -1 and left() returns the whole name.
  return name.left(name.indexOf(u'_'));
}

const QTranslator* AppLanguage::bundle() {
  auto code = languageCode();
  if (!code || code->isEmpty()) return nullptr;
  return table(*code);
}

QLocale AppLanguage::locale() {
  QString pref = preference();
  if (pref == QStringLiteral("en") || pref == QStringLiteral("ru")) return QLocale(pref);
  return systemLocale();
}

void AppLanguage::setSystemLocaleForTesting(std::optional<QLocale> locale) {
  QMutexLocker l(&mutex());
  systemOverride() = std::move(locale);
}

QLocale AppLanguage::systemLocale() {
  QMutexLocker l(&mutex());
  return systemOverride().value_or(QLocale::system());
}
