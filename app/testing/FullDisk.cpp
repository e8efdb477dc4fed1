/*
 * Mounts a size-limited tmpfs over a fresh temporary folder, so a single filler file can use up
 * its space and deleting that file frees it again. The destructor detaches the mount before it
 * removes the folder, as rmdir fails on a mount point.
 */
#include "app/testing/FullDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstdlib>

FullDisk::FullDisk() {
  QByteArray tmpl = QDir::temp().filePath("nv-fulldisk.XXXXXX").toLocal8Bit();
  if (!::mkdtemp(tmpl.data())) return;
  dir_ = QString::fromLocal8Bit(tmpl);
  mounted_ = ::geteuid() == 0 &&
             ::mount("tmpfs", tmpl.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k") == 0;
  // Must follow the mount: the tmpfs root now covers the folder mkdtemp made and has a mode of its
  // own.
  if (mounted_) ::chmod(tmpl.constData(), 0755);
}

FullDisk::~FullDisk() {
  if (mounted_) ::umount2(QFile::encodeName(dir_).constData(), MNT_DETACH);
  ::rmdir(QFile::encodeName(dir_).constData());
}

void FullDisk::fill() {
  const QByteArray path = QFile::encodeName(file(QStringLiteral(".filler")));
  int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  const QByteArray chunk(4096, '\0');
  while (::write(fd, chunk.constData(), chunk.size()) > 0) {
  }
  // The last few bytes of a page.
  while (::write(fd, chunk.constData(), 1) > 0) {
  }
  ::close(fd);
}

void FullDisk::makeRoom() { QFile::remove(file(QStringLiteral(".filler"))); }
