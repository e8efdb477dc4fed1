// The exported bypass-profile file ("norvane-profiles.json"): version 1 under the key
// "norvane_bypass_profiles" and the profiles with their names and domains.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

struct BypassProfileFile {
  struct Profile {
    QString name;
    QStringList domains;
    std::optional<QStringList> apps;  // never written; ignored on import
    bool operator==(const Profile&) const = default;
  };

  // Any version but 1 on import.
  struct Unsupported {
    int version = 0;
    QString description() const;
  };
  // The bytes are not JSON, or a required member is missing or mistyped.
  struct Malformed {
    QString reason;
    QString description() const { return reason; }
  };
  using Failure = std::variant<Malformed, Unsupported>;

  int version = 1;
  QList<Profile> profiles;

  bool operator==(const BypassProfileFile&) const = default;

  // Indented, keys sorted, "/" not escaped; "apps" left out when absent.
  QByteArray encode() const;
  // Reads the shape only; the caller judges the version.
  static std::variant<BypassProfileFile, Malformed> decode(const QByteArray& json);
};

QString describe(const BypassProfileFile::Failure& f);
