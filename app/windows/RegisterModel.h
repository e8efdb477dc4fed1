// The registration window's state and its action. An account that can be used at once signs
// the application in (succeeded()); one that awaits an administrator shows a note
// (approvalMessage) and stores only the e-mail address.
//
// Main thread; the action is a task on the Qt loop that nothing cancels.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <optional>

class RegisterModel : public QObject {
  Q_OBJECT
 public:
  // Takes server and lastEmail from the stored configuration, once.
  explicit RegisterModel(QObject* parent = nullptr);

  QString server, firstName, lastName, email, password, confirmPassword;

  bool isLoading() const { return isLoading_; }
  std::optional<QString> errorMsg() const { return errorMsg_; }
  std::optional<QString> approvalMessage() const { return approvalMessage_; }
  // The service refuses shorter ones; the form says so before anything is sent.
  static constexpr int kMinPasswordLength = 6;
  std::optional<QString> passwordHint() const;
  bool canSubmit() const;

  QCoro::Task<> attempt();
  void dismissApproval();

 signals:
  void changed();
  void succeeded();

 private:
  bool isLoading_ = false;
  std::optional<QString> errorMsg_;
  std::optional<QString> approvalMessage_;
};
