/*
 * Builds the sign-in form and keeps it in step with a LoginModel it owns. Typing goes to the
 * model's setters and clicks start its tasks; each changed() comes back to refresh(), which sets
 * the widgets anew from the model and lets syncSheet() open or close the pairing sheet. The
 * widgets hold no sign-in state of their own, so a new state belongs in the model and is shown
 * from refresh(). On succeeded() the host's callback runs first, then the window closes.
 */
#include "app/windows/LoginView.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "app/core/L.h"
#include "app/ui/Buttons.h"
#include "app/ui/Form.h"
#include "app/ui/Text.h"
#include "app/windows/AccountForm.h"
#include "app/windows/AccountStore.h"
#include "app/windows/PairingSheet.h"

using namespace AccountForm;

QString LoginView::windowTitle() { return L("Norvane Tunnel — Sign In"); }

LoginView::LoginView(Callback onSuccess, Callback onJoinInvite, Callback onCreateAccount,
                     QWidget* parent)
    : QWidget(parent),
      model_(new LoginModel(this)),
      onSuccess_(std::move(onSuccess)),
      onJoinInvite_(std::move(onJoinInvite)),
      onCreateAccount_(std::move(onCreateAccount)) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(30, 18, 30, 16);
  col->setSpacing(10);
  col->addWidget(header(Symbol::lockShield, L("Sign In"), this));
  col->addSpacing(2);

  server_ = lineEdit("server", "vpn.norvane.example:8446", this);
  email_ = lineEdit("email", "you@example.com", this);
  password_ = lineEdit("password", L("Password"), this, true);
  totp_ = lineEdit("totp", L("6-digit code"), this);
  totp_->setMaxLength(12);
  auto* grid = formGrid();
  addRow(grid, L("Server"), server_);
  addDivider(grid);
  addRow(grid, L("Email"), email_);
  addRow(grid, L("Password"), password_);
  // The items added from here on, the divider, the label and the field, are collected in totpRow_,
  // so that refresh() can show or hide them together. Anything put into the grid between this
  // count and the loop would be hidden with them.
  const int before = grid->count();
  addDivider(grid);
  addRow(grid, L("TOTP Code"), totp_);
  for (int i = before; i < grid->count(); ++i) totpRow_ << grid->itemAt(i)->widget();
  col->addLayout(grid);

  error_ = ui::errorLine(this);
  alignWithFields(grid, {error_});
  col->addWidget(error_);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(12);
  busy_ = new BusyIndicator(this);
  cancel_ = ui::button("cancel", L("Cancel"), this);
  submit_ = ui::primaryButton("signIn", L("Sign In"), this);
  actions->addWidget(busy_);
  actions->addStretch();
  actions->addWidget(cancel_);
  actions->addWidget(submit_);
  col->addLayout(actions);

  google_ = ui::button("google", L("Sign in with Google"), this);
  pair_ = ui::button("pair", L("Add this device without a password"), this);
  col->addWidget(google_);
  col->addWidget(pair_);

  auto* links = new QHBoxLayout;
  links->setSpacing(6);
  invite_ = ui::linkButton("joinInvite", L("I have an invite instead"), this);
  create_ = ui::linkButton("createAccount", L("Create Account"), this);
  links->addStretch();
  links->addWidget(invite_);
  links->addWidget(ui::caption(QStringLiteral("·"), this));
  links->addWidget(create_);
  links->addStretch();
  col->addLayout(links);
  col->addStretch();

  // The fields are filled once from the model. The connections below use textEdited, which fires
  // for the user's typing but not for setText(), so this does not echo back into the setters.
  server_->setText(model_->server());
  email_->setText(model_->email());
  connect(server_, &QLineEdit::textEdited, model_, &LoginModel::setServer);
  connect(email_, &QLineEdit::textEdited, model_, &LoginModel::setEmail);
  connect(password_, &QLineEdit::textEdited, model_, &LoginModel::setPassword);
  connect(totp_, &QLineEdit::textEdited, model_, &LoginModel::setTotp);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    // While a sign-in is under way (a slow service, or the browser showing Google's page),
    // Cancel abandons it and keeps the form.
    if (model_->isLoading())
      model_->cancel();
    else
      closeOwnWindow(this);
  });
  // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
  // handle. Its result arrives through changed() and succeeded().
  connect(submit_, &QPushButton::clicked, model_, [this] { model_->attempt(); });
  connect(google_, &QPushButton::clicked, model_, [this] { model_->attemptGoogle(); });
  connect(pair_, &QPushButton::clicked, model_, [this] { model_->startPairing(); });
  connect(invite_, &QPushButton::clicked, this, [this] {
    if (onJoinInvite_) onJoinInvite_();
  });
  connect(create_, &QPushButton::clicked, this, [this] {
    if (onCreateAccount_) onCreateAccount_();
  });
  connect(model_, &LoginModel::changed, this, &LoginView::refresh);
  // The callback runs while this window is still open; closing comes last because the host may
  // rely on the view until then.
  connect(model_, &LoginModel::succeeded, this, [this] {
    if (onSuccess_) onSuccess_();
    closeOwnWindow(this);
  });
  ui::bindDefault(this, submit_, cancel_);
  // Each neighbouring pair is linked in turn, so a new control needs only its place in this list.
  // The code field stays in the chain while hidden, since Tab skips hidden widgets.
  const QList<QWidget*> order{server_, email_, password_, totp_,  submit_,
                              google_, pair_,  invite_,   create_};
  for (int i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
  // The model has emitted nothing yet, so the first state is drawn by hand; without this the code
  // row would show from the start.
  refresh();
}

// Only the wait for Google ends here. A password sign-in or a configuration fetch under way goes
// on after the window is hidden and can still store its session.
void LoginView::hideEvent(QHideEvent* e) {
  // A closed window ends a Google sign-in that waits for the browser; a minimised one (the
  // system's own, spontaneous hide) does not.
  if (!e->spontaneous()) model_->cancelGoogle();
  QWidget::hideEvent(e);
}

// Runs on every changed(), typed characters included, so it has to be cheap and give the same
// result when repeated.
void LoginView::refresh() {
  const bool busy = model_->isLoading();
  ui::setFieldsBusy(this, {server_, email_, password_, totp_}, busy);
  for (QWidget* w : totpRow_) w->setVisible(model_->show2FA());
  ui::showError(error_, model_->errorMsg());
  busy_->setBusy(busy);
  // Never off: it is the way out of a sign-in that takes too long.
  cancel_->setEnabled(true);
  submit_->setText(model_->show2FA() ? L("Verify") : L("Sign In"));
  submit_->setEnabled(model_->canSubmit());
  google_->setEnabled(!busy);
  pair_->setEnabled(model_->canPair());
  invite_->setEnabled(!busy);
  create_->setEnabled(!busy);
  // Brings the user to the code field when the second step appears. The row must have been made
  // visible above, and the fields be free again, for the focus to take. Once a character is typed,
  // later refreshes leave the focus alone.
  if (model_->show2FA() && totp_->isVisible() && !busy && totp_->text().isEmpty() &&
      !totp_->hasFocus()) {
    totp_->setFocus();
  }
  syncSheet();
}

// Compares the model's pairing with the sheet on screen: a new or different pairing opens a sheet,
// the same one leaves it untouched, and none closes it. That makes it harmless to call on each
// refresh.
void LoginView::syncSheet() {
  const auto pairing = model_->pairing();
  if (pairing && (!sheet_ || sheet_->pairing() != *pairing)) {
    if (sheet_) sheet_->deleteLater();
    sheet_ = new PairingSheet(AccountStore::target(model_->server(), false), *pairing, this);
    connect(sheet_, &PairingSheet::approved, model_, [this] { model_->pairingApproved(); });
    connect(sheet_, &PairingSheet::cancelled, model_, &LoginModel::dismissPairing);
    sheet_->open();
  } else if (!pairing && sheet_) {
    // This can run inside the sheet's own signal: approved leads to pairingApproved(), changed(),
    // refresh() and here. So the sheet is deleted later, not at once, and sheet_ is cleared first
    // so that a nested call finds nothing left to close.
    PairingSheet* s = sheet_;
    sheet_ = nullptr;
    s->closeQuietly();
    s->deleteLater();
  }
}
