// A stand-in for the support chat call in tests: it records each request and answers from
// a queue, or, when the queue is empty, holds the request until answer() is called.
#pragma once

#include <QObject>
#include <optional>

#include "app/monitor/SupportChatModel.h"

class ScriptedChat : public QObject {
  Q_OBJECT
 public:
  struct Call {
    QString token;
    QList<AuthService::ChatMessage> messages;
    AuthService::ChatClientFacts client;
  };
  QList<Call> calls;
  QList<ServiceResult<QString>> queue;

  // Answers the request that waits.
  void answer(ServiceResult<QString> r) {
    pending_ = std::move(r);
    emit answered();
  }
  SupportChatModel::Sender sender();

 signals:
  void answered();

 private:
  std::optional<ServiceResult<QString>> pending_;
};
