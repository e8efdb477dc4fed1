// The registration window's content. Its host puts it in a window of windowSize() titled
// windowTitle().
#pragma once

#include <QWidget>
#include <functional>

#include "app/windows/RegisterModel.h"

class QLabel;
class QLineEdit;
class QPushButton;
namespace AccountForm {
class BusyIndicator;
}
namespace ListForm {
class PromptDialog;
}

class RegisterView : public QWidget {
  Q_OBJECT
 public:
  explicit RegisterView(std::function<void()> onSuccess, QWidget* parent = nullptr);

  static QSize windowSize() { return {420, 460}; }
  static QString windowTitle();

  RegisterModel* model() const { return model_; }
  // The pending-approval alert while it is shown.
  ListForm::PromptDialog* approvalAlert() const { return alert_; }

 private:
  void refresh();

  RegisterModel* model_;
  std::function<void()> onSuccess_;
  QList<QLineEdit*> fields_;
  QLabel* error_;
  AccountForm::BusyIndicator* busy_;
  QPushButton *cancel_, *submit_;
  ListForm::PromptDialog* alert_ = nullptr;
};
