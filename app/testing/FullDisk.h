// A folder on a small file system of its own that the test can fill to the last byte, so
// that writes fail the way they do when the user's disk is full (ENOSPC), not by a permission
// that root would ignore. Mounting needs root (CI runs as root); without it, ok() is false and
// the test skips.
#pragma once

#include <QString>

class FullDisk {
 public:
  FullDisk();
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool ok() const { return mounted_; }
  QString path() const { return dir_; }
  QString file(const QString& name) const { return dir_ + QLatin1Char('/') + name; }
  // Takes every free byte.
  void fill();
  // Gives them back.
  void makeRoom();

 private:
  QString dir_;
  bool mounted_ = false;
};
