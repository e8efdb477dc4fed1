// The "My networks" window's content over MyNetworksModel: create a network, and for each one
// its devices, an invite (link and QR code), rename, delete and this Mac's membership. Its host
// puts it in a window of windowSize() titled windowTitle(); each showing reloads the list.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/windows/MyNetworksModel.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QDialog;
namespace AccountForm {
class BusyIndicator;
}
namespace ListForm {
class PromptDialog;
}
namespace ui {
class Card;
}

class MyNetworksView : public QWidget {
  Q_OBJECT
 public:
  // onSignIn, when given, is offered while no account is signed in.
  explicit MyNetworksView(std::function<void()> onSignIn = {}, QWidget* parent = nullptr);

  // Its width; it is as tall as its content, as far as its screen allows.
  static QSize windowSize() { return {500, 0}; }
  static QString windowTitle();

  MyNetworksModel* model() const { return model_; }
  // The open "Invite to", "Rename" or delete dialog, if any.
  ListForm::PromptDialog* dialog() const { return dialog_; }
  QDialog* inviteSheet() const { return sheet_; }
  // The row of a network (its buttons: "invite", "rename", "delete", "thisMac").
  QWidget* row(const QString& networkId) const;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void refresh();
  void rebuildRows();
  QWidget* networkRow(const MyNetworksModel::Network& n);
  void ask(const MyNetworksModel::Network& n, const QString& which);
  void syncSheet();

  MyNetworksModel* model_;
  AccountForm::BusyIndicator* busy_;
  QPushButton *refresh_, *create_;
  QLabel *error_, *empty_, *listTitle_, *nameTooLong_;
  QLineEdit* name_;
  QRadioButton *mesh_, *exit_;
  ui::Card *list_, *signedOut_, *createCard_;
  QPointer<ListForm::PromptDialog> dialog_;
  QPointer<QDialog> sheet_;
  QUuid sheetFor_;
};
