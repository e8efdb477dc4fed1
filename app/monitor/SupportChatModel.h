// The support chat conversation: what the person typed, the replies, whether a request is in
// flight and the error line. The conversation lives only here (never stored); each send
// carries its last 20 messages. Main thread only.
#pragma once

#include <qcoro/qcorotask.h>

#include <QList>
#include <QObject>
#include <functional>
#include <optional>

#include "app/service/AuthService.h"

class PreferencesManager;
class TunnelFacts;

class SupportChatModel : public QObject {
  Q_OBJECT
 public:
  static constexpr int kHistory = 20;
  using Sender = std::function<QCoro::Task<ServiceResult<QString>>(
      QString server, QString authProxyPort, bool tlsSkipVerify, QString token,
      QList<AuthService::ChatMessage> messages, AuthService::ChatClientFacts client)>;

  // sender defaults to AuthService::sendChatMessage.
  SupportChatModel(PreferencesManager& prefs, TunnelFacts& tunnel, Sender sender = {},
                   QObject* parent = nullptr);

  const QList<AuthService::ChatMessage>& messages() const { return messages_; }
  QString draft() const { return draft_; }
  bool isLoading() const { return isLoading_; }
  const std::optional<QString>& errorMsg() const { return errorMsg_; }
  // Send is possible: not waiting, and the draft has more than blanks.
  bool canSend() const;

  void setDraft(const QString& text);
  void send();

 signals:
  void changed();
  void messageAdded();

 private:
  PreferencesManager& prefs_;
  TunnelFacts& tunnel_;
  Sender sender_;
  QList<AuthService::ChatMessage> messages_;
  QString draft_;
  bool isLoading_ = false;
  std::optional<QString> errorMsg_;
};
