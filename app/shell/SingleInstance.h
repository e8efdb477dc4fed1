// One running NorvaneTunnel per user: the first start listens on a local socket; a later start
// hands its arguments (join links) to it and ends.
#pragma once

#include <QObject>
#include <QLockFile>
#include <QStringList>
#include <memory>

class QLocalServer;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // name: the socket's name; by default one per user.
  explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
  ~SingleInstance() override;
  static QString defaultName();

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
