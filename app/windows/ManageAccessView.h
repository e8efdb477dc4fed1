// The "Manage Access" window's content over ManageAccessModel: the account's own devices, its
// guests and its pending invites, with "Revoke" acting at once and "Cancel" (the invite may
// have been paid for) after the user agrees. Each showing reloads the three lists.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/windows/ManageAccessModel.h"

class QLabel;
class QPushButton;
class QVBoxLayout;
namespace AccountForm {
class BusyIndicator;
}
namespace ListForm {
class PromptDialog;
}

class ManageAccessView : public QWidget {
  Q_OBJECT
 public:
  // onSignIn, when given, is offered while no account is signed in.
  explicit ManageAccessView(std::function<void()> onSignIn = {}, QWidget* parent = nullptr);

  static QSize windowSize() { return {480, 520}; }
  static QString windowTitle();

  ManageAccessModel* model() const { return model_; }
  // The row of a guest ("guest:<pubKey>") or an invite ("invite:<token>"), if listed.
  QWidget* row(const QString& name) const;
  // The open question before an invite is cancelled, if any.
  ListForm::PromptDialog* confirmation() const { return confirm_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void refresh();
  void rebuild();

  ManageAccessModel* model_;
  AccountForm::BusyIndicator* busy_;
  QPushButton* refresh_;
  QLabel* error_;
  QWidget* lists_ = nullptr;
  QVBoxLayout* listsHolder_;
  QWidget *signedOut_, *signedOutGap_;
  qint64 shownGeneration_ = -1;
  QPointer<ListForm::PromptDialog> confirm_;
};
