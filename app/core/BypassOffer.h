// What the status menu proposes for the user's country: switch to that country's profile,
// add the country's ready-made list as a profile, or turn off another country's profile.
#pragma once

#include <QString>
#include <variant>

#include "app/core/BypassBaseList.h"

struct BypassOffer {
  struct SwitchTo {
    QString country, profile;
    bool operator==(const SwitchTo&) const = default;
  };
  struct CreateBase {
    QString country;
    BypassBaseList base;
    bool operator==(const CreateBase&) const = default;
  };
  struct TurnOff {
    QString country, profile;
    bool operator==(const TurnOff&) const = default;
  };
  using Kind = std::variant<SwitchTo, CreateBase, TurnOff>;

  Kind kind;

  static BypassOffer switchTo(QString country, QString profile) {
    return {SwitchTo{std::move(country), std::move(profile)}};
  }
  static BypassOffer createBase(QString country, BypassBaseList base) {
    return {CreateBase{std::move(country), std::move(base)}};
  }
  static BypassOffer turnOff(QString country, QString profile) {
    return {TurnOff{std::move(country), std::move(profile)}};
  }

  bool operator==(const BypassOffer&) const = default;
  QString country() const;
  // The question shown in the menu, in the application language.
  QString text() const;
  // The region's name in the application language; the code itself when the locale data
  // has none.
  static QString countryName(const QString& code);
  // Whether code (already upper case) is an ISO 3166 region the locale data knows.
  static bool isRegionCode(const QString& code);
};
