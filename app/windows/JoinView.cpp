/*
 * Builds the invite form and keeps it in step with its JoinModel. Edits go from the fields into
 * the model, the model emits changed(), and refresh() redraws the widgets from the model's state.
 * Join starts the model's attempt; once it succeeds, the Cancel and Join buttons give way to Done,
 * which reports success and closes the window.
 */
#include "app/windows/JoinView.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/core/L.h"
#include "app/service/AccessAPIService.h"
#include "app/ui/Buttons.h"
#include "app/ui/Form.h"
#include "app/ui/Text.h"
#include "app/windows/AccountForm.h"

using namespace AccountForm;

QString JoinView::windowTitle() { return L("Norvane Tunnel — I Have an Invite"); }

JoinView::JoinView(std::function<void()> onSuccess, JoinModel::Link link, QWidget* parent)
    : QWidget(parent),
      model_(new JoinModel(std::move(link), this)),
      onSuccess_(std::move(onSuccess)) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(24, 20, 24, 20);
  col->setSpacing(0);
  col->addWidget(header(Symbol::personKey, L("I Have an Invite"), this));
  col->addSpacing(10);
  QLabel* note =
      ui::caption(L("This device generates its own key — the private half never leaves it."), this);
  note->setAlignment(Qt::AlignCenter);
  col->addWidget(note);
  col->addSpacing(20);

  server_ = lineEdit("server", "vpn.norvane.example", this);
  token_ = lineEdit("token", L("invite code"), this);
  auto* grid = formGrid();
  grid->setVerticalSpacing(12);
  addRow(grid, L("Server"), server_);
  addRow(grid, L("Invite"), token_);
  col->addLayout(grid);

  error_ = ui::errorLine(this);
  joined_ = ui::caption(QString(), this);
  joined_->setObjectName("joined");
  QPalette jp = joined_->palette();
  jp.setColor(QPalette::WindowText, QColor(0x1f, 0x8a, 0x3b));
  joined_->setPalette(jp);
  expiry_ = ui::caption(QString(), this);
  expiry_->setObjectName("expiry");
  // These three lines get the grid so that they can line up with the fields, which is why they are
  // made after the rows are added.
  alignWithFields(grid, {error_, joined_, expiry_});
  col->addSpacing(8);
  col->addWidget(error_);
  col->addWidget(joined_);
  col->addSpacing(2);
  col->addWidget(expiry_);
  col->addSpacing(12);

  // The buttons stay under the form; the window's spare height goes below them.
  auto* actions = new QHBoxLayout;
  actions->setSpacing(12);
  busy_ = new BusyIndicator(this);
  cancel_ = ui::button("cancel", L("Cancel"), this);
  join_ = ui::primaryButton("join", L("Join"), this);
  done_ = ui::primaryButton("done", L("Done"), this);
  actions->addWidget(busy_);
  actions->addStretch();
  actions->addWidget(cancel_);
  actions->addWidget(join_);
  actions->addWidget(done_);
  col->addLayout(actions);
  col->addStretch();

  // The server is a plain member whose change emits no signal, so the view refreshes itself here,
  // for instance to enable Join.
  connect(server_, &QLineEdit::textEdited, this, [this](const QString& t) {
    model_->server = t;
    refresh();
  });
  connect(token_, &QLineEdit::textEdited, this, [this](const QString& t) {
    // More than one character in one edit is a paste (or a drop): a whole link fills the
    // fields at once. Typed out, it is taken when the user joins.
    const bool pasted = t.size() > model_->token.size() + 1;
    model_->setToken(t);
    if (pasted) model_->takeLink();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] { closeOwnWindow(this); });
  // The returned task is not kept: the join runs on by itself, and its outcome comes back through
  // changed().
  connect(join_, &QPushButton::clicked, model_, [this] { model_->attempt(); });
  // The callback runs while the window is still open, and it may be empty, hence the test.
  connect(done_, &QPushButton::clicked, this, [this] {
    if (onSuccess_) onSuccess_();
    closeOwnWindow(this);
  });
  connect(model_, &JoinModel::changed, this, &JoinView::refresh);
  ui::bindDefault(this, {join_, done_}, cancel_);
  // Nothing has been emitted yet, so this first call hides the joined line, the expiry and Done
  // before the window is shown.
  refresh();
}

void JoinView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  model_->applyInitial();
}

void JoinView::refresh() {
  // The text is set just when it differs, because setText() moves the cursor to the end and would
  // disturb typing in the middle. It does not emit textEdited, so this cannot loop back into the
  // model.
  if (server_->text() != model_->server) server_->setText(model_->server);
  if (token_->text() != model_->token) token_->setText(model_->token);
  const bool busy = model_->isLoading();
  const bool joined = model_->joinedName().has_value();
  server_->setEnabled(model_->editable());
  token_->setEnabled(model_->editable());
  ui::showError(error_, model_->errorMsg());
  joined_->setVisible(joined);
  if (joined) joined_->setText(L("Joined as \"%@\"", *model_->joinedName()));
  // A missing expiry and an empty one are treated alike: the line stays hidden.
  const QString expiry = model_->joinedExpiry().value_or(QString());
  expiry_->setVisible(joined && !expiry.isEmpty());
  // The service's time as a local date and time, like every other window's; text that is not a
  // time shows as the service wrote it.
  if (!expiry.isEmpty())
    expiry_->setText(L("Access expires %@", AccessAPIService::Quote::formatUntil(expiry)));
  busy_->setBusy(busy);
  cancel_->setVisible(!joined);
  // There is no cancelling a join under way, so the button is disabled until the service has
  // answered.
  cancel_->setEnabled(!busy);
  join_->setVisible(!joined);
  join_->setEnabled(model_->canSubmit());
  done_->setVisible(joined);
}
