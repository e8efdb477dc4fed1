// The "Share Access" window's content over ShareAccessModel: a single-use invite for another
// device (its token, QR code and link), and buying the user's own time from the wallet. Money
// taken from the wallet is confirmed first, naming the amount and the balance.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/windows/ShareAccessModel.h"

class QComboBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
namespace ui {
class ScrollPage;
}
namespace AccountForm {
class BusyIndicator;
}
namespace ListForm {
class PromptDialog;
}

class ShareAccessView : public QWidget {
  Q_OBJECT
 public:
  // onSignIn, when given, is the way to the sign-in window that the signed-out notice offers.
  explicit ShareAccessView(std::function<void()> onManageAccess,
                           std::function<void()> onSignIn = {}, QWidget* parent = nullptr);

  // Its width and least height: the window is as tall as its page, as far as its screen allows,
  // and the page scrolls beyond.
  static QSize windowSize() { return {420, 460}; }
  static QString windowTitle();

  ShareAccessModel* model() const { return model_; }
  // The open confirmation of a payment from the wallet, if any.
  ListForm::PromptDialog* confirmation() const { return confirm_; }

 protected:
  void showEvent(QShowEvent* e) override;
  // Coming forward again: Manage Access may have cancelled the invite shown meanwhile.
  bool event(QEvent* e) override;

 private:
  void refresh();
  void syncChoices();
  void syncInvite();
  // Runs act at once when nothing is taken from the wallet, else after the user agrees.
  void confirmThen(qint64 price, const QString& title, const QString& accept,
                   std::function<void()> act);

  ShareAccessModel* model_;
  std::function<void()> onManageAccess_;
  QLabel *quote_, *entitlement_, *error_, *token_, *redeem_, *qr_, *inviteNote_;
  QLineEdit *server_, *name_;
  QComboBox *duration_, *network_, *payFrom_;
  QList<QWidget*> networkRow_, payFromRow_;
  QWidget *invite_, *signedOut_;
  QPushButton *manage_, *close_, *extend_, *generate_, *copy_;
  ui::ScrollPage* page_;
  AccountForm::BusyIndicator* busy_;
  QPointer<ListForm::PromptDialog> confirm_;
  QString shownToken_;
};
