// One running NorvaneTunnel per user: the first start listens on a local socket; a later start
// hands its arguments (join links) to it and ends. The socket and its lock live in a folder of
// the user's alone (never a fixed name in the shared temporary folder, where another account
// could be waiting), and each side checks that the other runs as the same user before anything
// is handed over.
#pragma once

#include <QObject>
#include <QLockFile>
#include <QStringList>
#include <memory>

class QLocalServer;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // name: the socket's path; by default the user's. Empty: no private folder could be had, and
  // this copy runs on its own (forward() finds no one, listen() holds nothing).
  explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
  ~SingleInstance() override;
  // In the user's runtime folder, else in a private folder beside the application's files.
  static QString defaultName();
  static QString nameIn(const QString& folder);

  // Hands the arguments to a running instance; false when none answers.
  bool forward(const QStringList& args, int timeoutMs = 2000) const;
  // Starts listening; false when another instance holds the name.
  bool listen();

 signals:
  void received(const QStringList& args);

 private:
  QString name_;
  QLocalServer* server_ = nullptr;
  std::unique_ptr<QLockFile> lock_;
};
