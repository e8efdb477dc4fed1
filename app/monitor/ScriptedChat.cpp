/*
 * Hands out a coroutine that records each call, then returns the queue's first result or suspends
 * until answered() and returns the stored one.
 */
#include "app/monitor/ScriptedChat.h"

#include <qcoro/qcorosignal.h>

SupportChatModel::Sender ScriptedChat::sender() {
  return [this](QString, QString, bool, QString token, QList<AuthService::ChatMessage> messages,
                AuthService::ChatClientFacts client) -> QCoro::Task<ServiceResult<QString>> {
    calls.append({token, messages, client});
    if (!queue.isEmpty()) co_return queue.takeFirst();
    co_await qCoro(this, &ScriptedChat::answered);
    co_return *pending_;
  };
}
