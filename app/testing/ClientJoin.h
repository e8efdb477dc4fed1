// Redeems a join link with the real nv-client (-join) in a configuration of its own, as a
// second device would. Tests that use it define NV_CLIENT_PATH.
#pragma once

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

struct ClientJoin {
  int exitCode = -1;
  QString stderrText;
};

inline ClientJoin joinWithClient(const QString& clientPath, const QString& link,
                                 int boundMs = 60'000) {
  QTemporaryDir dir;
  QFile toml(dir.filePath("client.toml"));
  if (!toml.open(QIODevice::WriteOnly)) return {};
  toml.write("transport = \"ws\"\n");
  toml.close();
  QProcess client;
  client.start(clientPath, {"-join", link, "-config", toml.fileName(), "-tls-skip-verify"});
  if (!client.waitForFinished(boundMs)) return {};
  return {client.exitCode(), QString::fromUtf8(client.readAllStandardError())};
}
