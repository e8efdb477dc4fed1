// Finds the nv-client program that the application starts (as a child, as the root daemon and
// for the one-shot sign-in through the client).
//
// Search order, first existing file wins: beside the application's executable; the bundle's
// resources (here <executable folder>/../share/NorvaneTunnel); /usr/local/bin,
// /opt/homebrew/bin, ~/bin, ~/.local/bin. Only existence is tested.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class NVClientLocator {
 public:
  // The places to look in. `root` prefixes the fixed system folders so tests can lay out a
  // fake file system; production uses "".
  struct Places {
    QString executableDir;
    QString resourcesDir;
    QString home;
    QString root;
  };

  static Places defaultPlaces();
  // The candidate paths, in search order.
  static QStringList candidates(const Places& places);

  // Path of the client program, or nothing.
  static std::optional<QString> findBinary();
  static std::optional<QString> findBinary(const Places& places);

  // A program run as root must not be replaceable by the user: the file (after links) must be
  // a regular file owned by root and writable by neither group nor others. Returns the reason
  // it is refused, or nothing when it may run as root.
  static std::optional<QString> unsafeForRoot(const QString& path);
};
