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

  // The path under which root may run the program at `path`: its canonical form (links
  // resolved), provided that it is a regular file and that it and every folder above it are
  // owned by root and writable by neither group nor others, so that no one but root can change
  // what the path names between this check and root's start of it. Otherwise nothing, with the
  // reason in `refusal`.
  static std::optional<QString> canonicalForRoot(const QString& path, QString* refusal = nullptr);
};
