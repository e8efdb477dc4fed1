/*
 * Builds the registration form and keeps it in step with its RegisterModel. Typing goes straight
 * into the model's fields and then calls refresh(), while the model's own changes arrive through
 * changed(); both ways end in the same redraw. A finished sign-in runs the host's callback and
 * closes the window. An account awaiting approval opens an alert instead, and dismissing that
 * closes the window.
 */
#include "app/windows/RegisterView.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/core/L.h"
#include "app/ui/Buttons.h"
#include "app/ui/Form.h"
#include "app/ui/Text.h"
#include "app/windows/AccountForm.h"
#include "app/windows/ListForm.h"

using namespace AccountForm;

QString RegisterView::windowTitle() { return L("Norvane Tunnel — Create Account"); }

RegisterView::RegisterView(std::function<void()> onSuccess, QWidget* parent)
    : QWidget(parent), model_(new RegisterModel(this)), onSuccess_(std::move(onSuccess)) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(24, 20, 24, 20);
  col->setSpacing(12);
  // Anchored at the top like the sign-in window, the buttons right under the form and the
  // spare height below them, so an error line opening above the buttons moves nothing above it.
  col->addWidget(header(Symbol::personPlus, L("Create Account"), this));
  col->addSpacing(4);

  // One row of the form; value points to the model member that the row shows and edits, so a
  // single loop can bind all rows.
  struct Field {
    const char* name;
    QString label, placeholder;
    bool secret;
    QString RegisterModel::*value;
  };
  const Field specs[] = {
      {"server", L("Server"), "vpn.norvane.example:8446", false, &RegisterModel::server},
      {"firstName", L("First Name"), L("Optional"), false, &RegisterModel::firstName},
      {"lastName", L("Last Name"), L("Optional"), false, &RegisterModel::lastName},
      {"email", L("Email"), "you@example.com", false, &RegisterModel::email},
      {"password", L("Password"), L("Password"), true, &RegisterModel::password},
      {"confirm", L("Confirm"), L("Confirm password"), true, &RegisterModel::confirmPassword},
  };
  auto* grid = formGrid();
  grid->setVerticalSpacing(10);
  for (const Field& f : specs) {
    QLineEdit* e = lineEdit(f.name, f.placeholder, this, f.secret);
    e->setText(model_->*f.value);
    // textEdited fires for the user's typing but not for setText(), so filling in the stored
    // values does not write back. The member pointer is captured by value because specs ends with
    // the constructor, and refresh() is called here because plain fields emit nothing.
    connect(e, &QLineEdit::textEdited, this, [this, v = f.value](const QString& t) {
      model_->*v = t;
      refresh();
    });
    addRow(grid, f.label, e);
    fields_ << e;
    if (QLatin1String(f.name) == QLatin1String("server") ||
        QLatin1String(f.name) == QLatin1String("lastName")) {
      addDivider(grid);
    }
  }
  col->addLayout(grid);

  error_ = ui::errorLine(this);
  alignWithFields(grid, {error_});
  col->addWidget(error_);
  col->addSpacing(4);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(12);
  busy_ = new BusyIndicator(this);
  cancel_ = ui::button("cancel", L("Cancel"), this);
  submit_ = ui::primaryButton("create", L("Create Account"), this);
  actions->addWidget(busy_);
  actions->addStretch();
  actions->addWidget(cancel_);
  actions->addWidget(submit_);
  col->addLayout(actions);
  col->addStretch();

  connect(cancel_, &QPushButton::clicked, this, [this] { closeOwnWindow(this); });
  // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
  // handle.
  connect(submit_, &QPushButton::clicked, model_, [this] { model_->attempt(); });
  connect(model_, &RegisterModel::changed, this, &RegisterView::refresh);
  connect(model_, &RegisterModel::succeeded, this, [this] {
    if (onSuccess_) onSuccess_();
    closeOwnWindow(this);
  });
  ui::bindDefault(this, submit_, cancel_);
  // Sets the first button and error state; it needs every widget above to exist.
  refresh();
}

void RegisterView::refresh() {
  const bool busy = model_->isLoading();
  ui::setFieldsBusy(this, {fields_.begin(), fields_.end()}, busy);
  // An error from the last attempt takes precedence over the length hint and stays until another
  // attempt replaces or clears it.
  ui::showError(error_, model_->errorMsg() ? model_->errorMsg() : model_->passwordHint());
  busy_->setBusy(busy);
  cancel_->setEnabled(!busy);
  submit_->setEnabled(model_->canSubmit());
  // refresh() runs on every change, so without the test of alert_ a second alert could open over
  // the first.
  if (model_->approvalMessage() && !alert_) {
    ListForm::PromptDialog::Spec spec;
    spec.title = L("Create Account");
    spec.message = *model_->approvalMessage();
    spec.acceptText = L("OK");
    spec.withCancel = false;
    alert_ = new ListForm::PromptDialog(spec, this);
    alert_->setObjectName("approval");
    // finished comes for OK and for Esc alike. The dialog is still emitting, hence deleteLater().
    // dismissApproval() clears the message before it emits changed(), so the refresh() it triggers
    // finds nothing to show and opens no new alert.
    connect(alert_, &QDialog::finished, this, [this](int) {
      alert_->deleteLater();
      alert_ = nullptr;
      model_->dismissApproval();
      closeOwnWindow(this);
    });
    // open() returns at once, so refresh() is not held up while the alert is shown.
    alert_->open();
  }
}
