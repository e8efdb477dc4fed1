#include "app/tunnel/TunnelHarness.h"

#include <QFile>

#include "app/tunnel/SystemProxy.h"

TunnelHarness::~TunnelHarness() {
  // The manager's last proxy switch may still run on its thread: it must not outlive the
  // runner and files of this harness.
  mgr.reset();
  SystemProxy::waitForIdle();
}

QString TunnelHarness::script(const QString& name, const QString& body) {
  const QString path = dir.filePath(name);
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    f.close();
  }
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                   QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
  return path;
}

bool waitFor(const std::function<bool()>& pred, int ms) {
  QDeadlineTimer deadline(ms);
  while (!pred()) {
    if (deadline.hasExpired()) return pred();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}
