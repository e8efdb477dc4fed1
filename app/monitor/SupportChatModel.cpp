/*
 * Holds the chat's state and lets one request run at a time. send() moves the trimmed draft into
 * the conversation and passes the latest messages to the sender; the callback then adds the reply
 * or sets the error. isLoading_ is raised before the call and lowered in the callback, and blocks
 * further sends in between.
 */
#include "app/monitor/SupportChatModel.h"

#include "app/core/L.h"
#include "app/core/PreferencesManager.h"
#include "app/monitor/TunnelFacts.h"

SupportChatModel::SupportChatModel(PreferencesManager& prefs, TunnelFacts& tunnel, Sender sender,
                                   QObject* parent)
    : QObject(parent), prefs_(prefs), tunnel_(tunnel), sender_(std::move(sender)) {
  if (!sender_) sender_ = &AuthService::sendChatMessage;
}

bool SupportChatModel::canSend() const { return !isLoading_ && !draft_.trimmed().isEmpty(); }

void SupportChatModel::setDraft(const QString& text) {
  if (draft_ == text) return;
  draft_ = text;
  emit changed();
}

void SupportChatModel::send() {
  const QString text = draft_.trimmed();
  if (text.isEmpty() || isLoading_) return;
  const TunnelConfig cfg = prefs_.config();
  // A key session may send with an empty token. Without either, the draft is kept.
  if (cfg.token.isEmpty() && !cfg.keySession) {
    errorMsg_ = L("Please sign in again to use support chat.");
    emit changed();
    return;
  }
  messages_.append({QStringLiteral("user"), text});
  draft_.clear();
  errorMsg_.reset();
  isLoading_ = true;
  emit messageAdded();
  emit changed();

  // With 25 messages, mid(5) yields the last 20, including the one just added.
  const QList<AuthService::ChatMessage> history =
      messages_.mid(std::max<qsizetype>(0, messages_.size() - kHistory));
  QCoro::connect(
      sender_(cfg.server, cfg.authProxyPort.value_or(QString()), cfg.tlsSkipVerify, cfg.token,
              history, AuthService::ChatClientFacts::current(tunnel_.stateWord())),
      this, [this](const ServiceResult<QString>& result) {
        if (result.ok()) {
          messages_.append({QStringLiteral("assistant"), result.value()});
          emit messageAdded();
        } else {
          errorMsg_ = result.error().description();
        }
        isLoading_ = false;
        emit changed();
      });
}
