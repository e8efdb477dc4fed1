/*
 * Shows a pairing code in a window-modal dialog and follows a PairingModel until the pairing is
 * settled. The first showing starts the model, and each changed() from it rewrites the status
 * line. quiet_ decides whether closing reports cancelled(): approval and closeQuietly() set it
 * beforehand, and reject() sets it as it reports, so the signal goes out at most once.
 */
#include "app/windows/PairingSheet.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/L.h"
#include "app/ui/Buttons.h"
#include "app/ui/Text.h"
#include "app/windows/AccountForm.h"

using namespace AccountForm;

// The model is a child of the dialog, so Qt deletes it together with the sheet. It is made before
// the body runs because the labels below read the code and the first status from it.
PairingSheet::PairingSheet(AuthService::Target target, AuthService::PairingStart pairing,
                           QWidget* parent)
    : QDialog(parent), model_(new PairingModel(std::move(target), std::move(pairing), this)) {
  setWindowModality(Qt::WindowModal);
  setWindowTitle(L("Add this device"));
  setFixedWidth(430);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(14);

  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(10);
  auto* icon = new QLabel(this);
  icon->setPixmap(symbol(Symbol::devicePair, 22));
  auto* title = new QLabel(L("Add this device"), this);
  QFont tf = title->font();
  tf.setPointSizeF(tf.pointSizeF() * 1.3);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  titleRow->addWidget(icon);
  titleRow->addWidget(title);
  titleRow->addStretch();
  col->addLayout(titleRow);

  // Only a device signed in with its own key can approve (the service refuses a token session).
  auto* hint = new QLabel(L("On a device signed in with its own key, open Account → Approve New "
                            "Device… and enter this code:"),
                          this);
  hint->setWordWrap(true);
  ui::tint(hint, ui::secondaryText(hint));
  col->addWidget(hint);

  auto* code = new QLabel(model_->pairing().code, this);
  code->setObjectName("code");
  QFont cf = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  cf.setPixelSize(30);
  cf.setWeight(QFont::DemiBold);
  cf.setLetterSpacing(QFont::AbsoluteSpacing, 4);
  code->setFont(cf);
  code->setTextInteractionFlags(Qt::TextSelectableByMouse);
  code->setContentsMargins(0, 6, 0, 6);
  col->addWidget(code);

  status_ = ui::caption(model_->status(), this);
  status_->setObjectName("status");
  col->addWidget(status_);

  auto* row = new QHBoxLayout;
  row->addStretch();
  QPushButton* cancel = ui::button("cancel", L("Cancel"), this);
  row->addWidget(cancel);
  col->addLayout(row);

  connect(cancel, &QPushButton::clicked, this, &PairingSheet::reject);
  connect(model_, &PairingModel::changed, this, [this] { status_->setText(model_->status()); });
  connect(model_, &PairingModel::approved, this, [this] {
    // Set before the signal, so a listener that closes the sheet through reject() does not cause
    // cancelled() after an approval.
    quiet_ = true;
    emit approved();
  });
}

void PairingSheet::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A dialog can be shown more than once; a second start() would move the deadline.
  if (!started_) {
    started_ = true;
    model_->start();
  }
}

void PairingSheet::reject() {
  model_->cancel();
  QDialog::reject();
  if (!quiet_) {
    // Set before the emit, so a slot that calls reject() again gets no second cancelled().
    quiet_ = true;
    emit cancelled();
  }
}

void PairingSheet::closeQuietly() {
  quiet_ = true;
  model_->cancel();
  // The base version is called because the override would go through the cancelled() check;
  // QDialog still emits its own rejected() and finished().
  QDialog::reject();
}
