// The application language: the "appLanguage" preference ("system", "en", "ru"), the strings
// table it selects and the locale used to format numbers and dates.
//
// Nothing depends on a cached choice: every call reads the preference again, so a change applies
// to the next text produced. Safe to call from any thread.
#pragma once

#include <QLocale>
#include <QString>
#include <optional>

class QTranslator;
class Preferences;

class AppLanguage {
 public:
  static constexpr char kPreferenceKey[] = "appLanguage";
  // Posted on NotificationCenter::defaultCenter() after the settings changed the language.
  static inline const QString didChange = QStringLiteral("NorvaneTunnel.AppLanguageDidChange");

  // The raw preference; "system" when missing or not a text.
  static QString preference();
  // "en" or "ru" when chosen; otherwise the system locale's language code, none when it has
  // none.
  static std::optional<QString> languageCode();
  // The strings table of languageCode(), or nullptr when there is none (texts stay English).
  static const QTranslator* bundle();
  // "en" -> en, "ru" -> ru, anything else -> the current system locale.
  static QLocale locale();

  // Tests stand in for the system's locale with this (none restores the real one).
  static void setSystemLocaleForTesting(std::optional<QLocale> locale);

 private:
  static QLocale systemLocale();
};
