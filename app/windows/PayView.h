// The "Pay" window's content over PayModel: what to buy (a pack of time or money for the
// wallet), how to pay, and the pay button that opens the web checkout and watches it. Each
// showing re-reads the quote and methods and checks a stored checkout; closing the window
// ends only that check. handleOpenURL is where the "norvanetunnel://pay" return link arrives.
#pragma once

#include <QWidget>
#include <functional>

#include "app/windows/PayModel.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
namespace AccountForm {
class BusyIndicator;
}
namespace ui {
class Card;
}

class PayView : public QWidget {
  Q_OBJECT
 public:
  // onSignIn, when given, is offered while no account is signed in.
  explicit PayView(std::function<void()> onSignIn = {}, QWidget* parent = nullptr);

  static QSize windowSize() { return {420, 560}; }
  static QString windowTitle();

  PayModel* model() const { return model_; }
  // The return link from the checkout; whether it was taken.
  bool handleOpenURL(const QUrl& url) { return model_->handleOpenURL(url); }

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  bool event(QEvent* e) override;

 private:
  void refresh();
  void rebuildChoices();

  PayModel* model_;
  QLabel *until_, *wallet_, *notEnabled_, *error_, *paid_, *browserHint_;
  QWidget* signedOut_;
  QWidget* access_;
  QWidget *payment_, *waiting_;
  QPushButton *buyTime_, *addMoney_, *pay_, *startOver_, *copyLink_, *openAgain_;
  QWidget* noBrowser_;
  QLineEdit* checkoutLink_;
  QLabel* choicesTitle_;
  ui::Card *choices_, *methods_;
  AccountForm::BusyIndicator *busy_, *quoteBusy_;
  QString shownChoices_;
};
