// The sign-in window's content: e-mail and password (with a one-time code when the account
// asks for one), Google sign-in, pairing with a signed-in device, and links to the invite and
// registration windows. Its host puts it in a window of windowSize() titled windowTitle().
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/windows/LoginModel.h"

class QLabel;
class QLineEdit;
class QPushButton;
class PairingSheet;
namespace AccountForm {
class BusyIndicator;
}

class LoginView : public QWidget {
  Q_OBJECT
 public:
  using Callback = std::function<void()>;
  LoginView(Callback onSuccess, Callback onJoinInvite, Callback onCreateAccount,
            QWidget* parent = nullptr);

  static QSize windowSize() { return {420, 340}; }
  static QString windowTitle();

  LoginModel* model() const { return model_; }
  PairingSheet* sheet() const { return sheet_; }

 protected:
  void hideEvent(QHideEvent* e) override;

 private:
  void refresh();
  void syncSheet();

  LoginModel* model_;
  Callback onSuccess_, onJoinInvite_, onCreateAccount_;
  QLineEdit *server_, *email_, *password_, *totp_;
  QList<QWidget*> totpRow_;
  QLabel* error_;
  AccountForm::BusyIndicator* busy_;
  QPushButton *cancel_, *submit_, *google_, *pair_, *invite_, *create_;
  QPointer<PairingSheet> sheet_;
};
