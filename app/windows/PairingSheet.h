// The sheet over the sign-in window that shows the pairing code and waits for another device
// to approve it (PairingModel polls).
#pragma once

#include <QDialog>

#include "app/windows/PairingModel.h"

class QLabel;

class PairingSheet : public QDialog {
  Q_OBJECT
 public:
  PairingSheet(AuthService::Target target, AuthService::PairingStart pairing,
               QWidget* parent = nullptr);

  const AuthService::PairingStart& pairing() const { return model_->pairing(); }
  PairingModel* model() const { return model_; }
  // Closes without telling anyone (the window already knows).
  void closeQuietly();
  // Cancel: stops polling and tells the window.
  void reject() override;

 signals:
  void approved();
  void cancelled();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  PairingModel* model_;
  QLabel* status_;
  bool started_ = false;
  bool quiet_ = false;
};
