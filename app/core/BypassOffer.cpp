/*
 * Words the menu's question about the user's country and looks up regions in ICU's data. text()
 * picks the sentence by the variant's alternative and fills in countryName(), which falls back to
 * the bare code.
 */
#include "app/core/BypassOffer.h"

#include <unicode/locid.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include "app/core/AppLanguage.h"
#include "app/core/L.h"

QString BypassOffer::country() const {
  // Compiles only while every alternative of Kind has a country member.
  return std::visit([](const auto& o) { return o.country; }, kind);
}

QString BypassOffer::text() const {
  struct Visitor {
    QString operator()(const SwitchTo& o) const {
      return L("You are in %@ — turn on the profile “%@”?", countryName(o.country), o.profile);
    }
    QString operator()(const CreateBase& o) const {
      return L("You are in %@ — turn on the ready-made profile “%@”?", countryName(o.country),
               o.base.name);
    }
    QString operator()(const TurnOff& o) const {
      return L("You are in %@ — turn off the profile “%@”?", countryName(o.country), o.profile);
    }
  };
  return std::visit(Visitor{}, kind);
}

QString BypassOffer::countryName(const QString& code) {
  const QByteArray display = AppLanguage::locale().name().toUtf8();
  // An empty language with a region, such as "" and "DE", makes a locale that stands for the
  // country alone.
  icu::Locale region("", code.toUtf8().constData());
  if (region.isBogus()) return code;
  icu::UnicodeString name;
  region.getDisplayCountry(icu::Locale(display.constData()), name);
  if (name.isEmpty()) return code;
  std::string utf8;
  name.toUTF8String(utf8);
  return QString::fromStdString(utf8);
}

bool BypassOffer::isRegionCode(const QString& code) {
  if (code.size() != 2) return false;
  const QByteArray c = code.toLatin1();
  // ICU's list of two-letter codes ends with a null pointer. The comparison heeds case, so "de" is
  // not found.
  for (const char* const* p = uloc_getISOCountries(); *p; ++p)
    if (c == *p) return true;
  return false;
}
