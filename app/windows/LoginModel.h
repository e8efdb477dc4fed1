// The sign-in window's state and actions: e-mail and password with a second step for a
// one-time code, Google sign-in, and pairing with a device that is already signed in.
//
// Main thread. Each action is a task on the Qt loop. cancel() abandons the one under way (a
// slow service, or a browser that never comes back): an answer that comes later is dropped
// and nothing is stored. The model's end cancels only the wait for Google's answer. A
// success stores the session and the configuration answer and emits succeeded(), after which
// the view tells its host and closes its own window. If the model is gone by then, what was
// fetched is still stored.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <optional>

#include "app/service/AuthService.h"

class LoginModel : public QObject {
  Q_OBJECT
 public:
  // Takes server and lastEmail from the stored configuration, once.
  explicit LoginModel(QObject* parent = nullptr);
  ~LoginModel() override;

  QString server() const { return server_; }
  QString email() const { return email_; }
  QString password() const { return password_; }
  QString totp() const { return totp_; }
  void setServer(const QString& v) { set(server_, v); }
  void setEmail(const QString& v) { set(email_, v); }
  void setPassword(const QString& v) { set(password_, v); }
  void setTotp(const QString& v) { set(totp_, v); }

  bool show2FA() const { return show2FA_; }
  QString pendingSessionId() const { return pendingSessionId_; }
  bool isLoading() const { return isLoading_; }
  // True while the browser shows Google's page and the sign-in waits for its answer.
  bool waitingForGoogle() const { return waitingForGoogle_; }
  std::optional<QString> errorMsg() const { return errorMsg_; }
  std::optional<AuthService::PairingStart> pairing() const { return pairing_; }

  // What the buttons may do now.
  bool canSubmit() const;
  bool canPair() const { return !isLoading_ && !server_.isEmpty(); }

  QCoro::Task<> attempt();
  QCoro::Task<> attemptGoogle();
  // Ends the wait for Google's answer as if the user had closed the page: the form is free
  // again, without an error. Nothing when no Google sign-in waits.
  void cancelGoogle();
  // Abandons the sign-in under way, whatever it waits for: the form is free again, without an
  // error. Nothing when none is under way.
  void cancel();
  QCoro::Task<> startPairing();
  // The sheet saw the approval: it closes, and the configuration is fetched with this
  // device's key.
  QCoro::Task<> pairingApproved();
  // The sheet was cancelled.
  void dismissPairing();

 signals:
  void changed();
  void succeeded();

 private:
  QCoro::Task<> completePairing();
  void set(QString& field, const QString& v);
  void begin();
  void fail(const QString& text);
  // Whether the task that began as number seq was cancelled since (false once the model is gone:
  // what was fetched is still stored then).
  bool abandoned(const QPointer<LoginModel>& self, int seq) const { return self && seq != seq_; }

  QString server_, email_, password_, totp_;
  bool show2FA_ = false;
  QString pendingSessionId_;
  bool isLoading_ = false;
  int seq_ = 0;  // raised by cancel(), so that the task it abandons drops its answers
  bool waitingForGoogle_ = false;
  std::optional<QString> errorMsg_;
  std::optional<AuthService::PairingStart> pairing_;
};
