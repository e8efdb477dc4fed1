// The invite window's content. Its host puts it in a window of windowSize() titled
// windowTitle().
#pragma once

#include <QWidget>
#include <functional>

#include "app/windows/JoinModel.h"

class QLabel;
class QLineEdit;
class QPushButton;
namespace AccountForm {
class BusyIndicator;
}

class JoinView : public QWidget {
  Q_OBJECT
 public:
  JoinView(std::function<void()> onSuccess, JoinModel::Link link = {}, QWidget* parent = nullptr);

  static QSize windowSize() { return {420, 340}; }
  static QString windowTitle();

  // Owned by the view as its child, so the pointer is good for as long as the view lives.
  JoinModel* model() const { return model_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  // Sets every changing widget from the model, so it can be called at any time and any number of
  // times.
  void refresh();

  JoinModel* model_;
  // May be empty; called when Done is clicked.
  std::function<void()> onSuccess_;
  QLineEdit *server_, *token_;
  QLabel *error_, *joined_, *expiry_;
  AccountForm::BusyIndicator* busy_;
  QPushButton *cancel_, *join_, *done_;
};
