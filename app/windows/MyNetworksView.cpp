/*
 * Shows the networks window and turns its clicks into calls on MyNetworksModel. The constructor
 * builds the fixed parts once; after that every changed() from the model leads to refresh(), which
 * copies the model's state into the widgets, builds the network rows anew and brings the invite
 * sheet in line. Nothing is written back to the rows, so the model stays the one source of what
 * they show. Invite, rename and delete first pass through a dialog from ask(), and only its
 * acceptance starts the operation, whose result returns by way of changed().
 */
#include "app/windows/MyNetworksView.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/core/L.h"
#include "app/ui/Buttons.h"
#include "app/ui/Card.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/Form.h"
#include "app/ui/ListRow.h"
#include "app/ui/ScrollPage.h"
#include "app/ui/Text.h"
#include "app/windows/AccountForm.h"
#include "app/windows/ListForm.h"
#include "app/windows/QRCode.h"

using namespace ListForm;
using AccountForm::BusyIndicator;

namespace {

// The invite's link as a QR code with the link beneath, to scan or to copy.
QDialog* makeInviteSheet(const MyNetworksModel::Invite& invite, QWidget* parent) {
  auto* d = new QDialog(parent);
  d->setObjectName("inviteSheet");
  d->setWindowTitle(L("Invite to %@", ui::shortName(invite.network)));
  d->setFixedWidth(360);
  auto* col = new QVBoxLayout(d);
  col->setContentsMargins(20, 20, 20, 20);
  col->setSpacing(12);
  auto* title = new QLabel(L("Invite to %@", ui::shortName(invite.network)), d);
  QFont f = title->font();
  f.setPointSizeF(f.pointSizeF() * 1.25);
  f.setWeight(QFont::DemiBold);
  title->setFont(f);
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  col->addWidget(title);
  // The image is optional: without one the sheet still offers the link as text and the copy
  // button.
  if (auto img = QRCode::image(invite.link, 240)) col->addWidget(qrImage(*img, 220, d), 0, Qt::AlignHCenter);
  QLabel* hint = ui::secondary(
      invite.expiresAt.isEmpty()
          ? L("Scan this with the other device's camera, or send it the link.")
          : L("Scan this with the other device's camera, or send it the link. Valid until %@.",
              MyNetworksModel::formatDate(invite.expiresAt)),
      d);
  hint->setObjectName("hint");
  hint->setAlignment(Qt::AlignCenter);
  col->addWidget(hint);
  col->addWidget(linkField(invite.link, d));
  auto* buttons = new QHBoxLayout;
  QPushButton* copy = ui::button("copyLink", L("Copy link"), d);
  QPushButton* close = ui::primaryButton("close", L("Close"), d);
  buttons->addWidget(copy);
  buttons->addStretch();
  buttons->addWidget(close);
  col->addLayout(buttons);
  // The click handler outlives the invite reference, which is valid only during this call, so it
  // keeps its own copy of the link.
  const QString text = invite.link;
  QObject::connect(copy, &QPushButton::clicked, d, [text, copy] {
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(text);
    copy->setText(L("Link copied ✓"));  // a sign that it worked; the sheet is for this link only
  });
  // Rejecting emits finished(), which syncSheet() connects to the model's closeInvite(); the sheet
  // is then taken down from there.
  QObject::connect(close, &QPushButton::clicked, d, &QDialog::reject);
  ui::bindDefault(d, close, close);
  fitHeightToWidth(d);
  return d;
}

}  // namespace

QString MyNetworksView::windowTitle() { return L("Norvane Tunnel — My Networks"); }

// Widgets come first and connections after them, so that setting up the form triggers no handler.
// The closing refresh() gives the widgets a valid state before the first list has been asked for.
MyNetworksView::MyNetworksView(std::function<void()> onSignIn, QWidget* parent)
    : QWidget(parent), model_(new MyNetworksModel(this)) {
  setMinimumWidth(460);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(20, 18, 20, 12);
  col->setSpacing(0);
  busy_ = new BusyIndicator(this);
  refresh_ = ui::button("refresh", L("Refresh"), this);
  col->addWidget(titleBar(AccountForm::Symbol::network, L("My Networks"), busy_, refresh_, this));
  col->addSpacing(8);
  col->addWidget(ui::secondary(L("A network is your own group of devices: they see each other by "
                             "name, and nobody else gets in. Invite a device with a QR code or a "
                             "link."),
                           this));
  error_ = ui::errorLine(this);
  error_->setContentsMargins(0, 6, 0, 0);
  col->addWidget(error_);
  col->addSpacing(12);

  auto* body = new QWidget;
  body->setAutoFillBackground(false);
  auto* sections = new QVBoxLayout(body);
  sections->setContentsMargins(0, 0, 0, 0);
  sections->setSpacing(6);

  sections->addWidget(ui::sectionTitle(L("Create a network"), body));
  createCard_ = new ui::Card(body);
  auto* form = new QVBoxLayout;
  form->setSpacing(8);
  name_ = AccountForm::lineEdit("newName", L("Name, e.g. family"), body);
  mesh_ = new QRadioButton(L("Only my devices — the internet as usual"), body);
  mesh_->setObjectName("mesh");
  exit_ = new QRadioButton(L("My devices and the internet through the VPN"), body);
  exit_->setObjectName("exit");
  // The group makes the two choices exclusive, which is why refresh() checks one button and never
  // has to uncheck the other.
  auto* kinds = new QButtonGroup(this);
  kinds->addButton(mesh_);
  kinds->addButton(exit_);
  create_ = ui::primaryButton("create", L("Create"), body);
  auto* createRow = new QHBoxLayout;
  createRow->addStretch();
  createRow->addWidget(create_);
  form->addWidget(name_);
  nameTooLong_ = ui::errorLine(body);
  nameTooLong_->setObjectName("nameTooLong");
  nameTooLong_->setContentsMargins(0, 0, 0, 0);
  form->addWidget(nameTooLong_);
  // The limit is the one nameFits() applies, so the field and canCreate() agree on what is too
  // long.
  ui::limitLength(name_, MyNetworksModel::kMaxNameLength, nameTooLong_, {});
  form->addWidget(mesh_);
  form->addWidget(exit_);
  form->addLayout(createRow);
  createCard_->addRow(form);
  sections->addWidget(createCard_);
  sections->addSpacing(14);

  listTitle_ = ui::sectionTitle(L("My networks"), body);
  sections->addWidget(listTitle_);
  empty_ = ui::secondary(L("You have no networks yet."), body);
  empty_->setObjectName("empty");
  empty_->setContentsMargins(10, 4, 0, 0);
  sections->addWidget(empty_);
  signedOut_ = signedOutNotice(L("Sign in with an account to share access"), onSignIn, body);
  sections->addWidget(signedOut_);
  list_ = new ui::Card(body);
  sections->addWidget(list_);
  sections->addStretch();
  auto* scroll = new ui::ScrollPage(body, this);
  scroll->setObjectName("page");
  col->addWidget(scroll, 1);

  // The returned task is dropped on purpose: a QCoro task starts at once and runs on by itself,
  // and its outcome arrives through changed().
  connect(refresh_, &QPushButton::clicked, model_, [this] { model_->refresh(); });
  // textEdited comes from the user's typing and not from setText(), so refresh() can write to the
  // field without ending up here again.
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& t) {
    model_->newName = t;
    // newName is a plain field that emits nothing when set, so Create would keep its old enabled
    // state without this call.
    refresh();
  });
  // One connection covers both choices: mesh_ is switched off exactly when exit_ is switched on.
  // When refresh() checks the button that newKind names, this handler stores the same value again
  // at most.
  connect(mesh_, &QRadioButton::toggled, this, [this](bool on) {
    model_->newKind = on ? QStringLiteral("mesh") : QStringLiteral("exit");
  });
  connect(create_, &QPushButton::clicked, model_, [this] { model_->create(); });
  // Return in the name is the form's Create, as in every other window; the model says when
  // there is nothing to create (or a create is already on its way).
  connect(name_, &QLineEdit::returnPressed, model_, [this] {
    if (model_->canCreate()) model_->create();
  });
  connect(model_, &MyNetworksModel::changed, this, &MyNetworksView::refresh);
  followSession(this, [this] { refresh(); }, [this] { model_->refresh(); });
  refresh();
}

void MyNetworksView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  model_->refresh();
}

// Gives null when the network is not listed. Rows are made anew at every refresh(), so look the
// row up again after a change instead of keeping the pointer.
QWidget* MyNetworksView::row(const QString& networkId) const {
  return list_->findChild<QWidget*>("network:" + networkId);
}

// Runs on every changed() and on each edit of the name, so each step must be harmless when nothing
// is different.
void MyNetworksView::refresh() {
  busy_->setBusy(model_->isLoading());
  refresh_->setEnabled(!model_->isLoading() && model_->hasAccount());
  create_->setEnabled(model_->canCreate());
  // Writing the same text again would move the cursor to the end while the user types in the
  // middle. The text does differ after a successful create, when the model clears newName, and
  // that is how the field is emptied.
  if (name_->text() != model_->newName) name_->setText(model_->newName);
  (model_->newKind == QLatin1String("exit") ? exit_ : mesh_)->setChecked(true);
  // Signed out, the list's own place says so (as every account window does) rather than a red
  // line: nothing has failed.
  const bool account = model_->hasAccount();
  signedOut_->setVisible(!account);
  // "Create" alone would be disabled; the whole form shows that it waits for an account.
  createCard_->setEnabled(account);
  ui::showError(error_, account ? model_->errorMsg() : std::nullopt);
  // Under a failed list "no networks" would read as an empty account: the error says it all.
  const bool failedEmpty = model_->listFailed() && model_->networks().isEmpty();
  // loaded() is false until a first list has arrived, so the line does not claim an empty account
  // while the answer is still awaited.
  empty_->setVisible(model_->loaded() && !failedEmpty && model_->networks().isEmpty());
  // With an account and a failed, empty list there is nothing to put under the title, so it goes
  // too. Signed out it stays, as the heading of the notice.
  listTitle_->setVisible(!account || !failedEmpty);
  rebuildRows();
  syncSheet();
}

// Replaces all rows instead of matching old ones with new ones. This is why a row must hold no
// state of its own, and why dialogs belong to the view and not to a row.
void MyNetworksView::rebuildRows() {
  list_->clear();
  for (const MyNetworksModel::Network& n : model_->networks()) list_->addRow(networkRow(n));
  // Without an account (signed out, or a session the service ended) the rows' buttons would
  // only fail: the notice stands alone until the next sign-in loads the list again.
  list_->setVisible(list_->rows() > 0 && model_->hasAccount());
}

// Builds one row from a snapshot of the network: name and buttons, summary, this device's state,
// then a line per member. The object names set here are what row() and its callers search by.
QWidget* MyNetworksView::networkRow(const MyNetworksModel::Network& n) {
  auto* w = new QWidget;
  w->setObjectName("network:" + n.id);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(12, 10, 12, 10);
  col->setSpacing(4);

  // However long the name, it gives way and the row's buttons stay in it.
  auto* top = new ui::ListRow(n.name, w);
  top->setObjectName("top");
  QFont f = top->title()->font();
  f.setWeight(QFont::DemiBold);
  top->title()->setFont(f);
  top->title()->setObjectName("name");
  QPushButton* invite = top->addButton(ui::rowButton("invite", L("Invite device"), w));
  QPushButton* rename = top->addButton(ui::rowButton("rename", L("Rename"), w));
  QPushButton* remove = top->addButton(ui::destructiveButton("delete", L("Delete"), w));
  col->addWidget(top);
  QLabel* summary = ui::secondary(MyNetworksModel::summary(n), w);
  summary->setObjectName("summary");
  col->addWidget(summary);

  // Fixed for the life of the row and also captured by the toggle below. It cannot go stale after
  // a click, because setThisMac() emits changed() and the row is built again.
  const bool in = model_->thisMac(n);
  auto* mac = new QHBoxLayout;
  const QString line = model_->thisDeviceLine(n);
  // Green needs both sides to agree: the device is set to use the network and the service counts
  // it. If only one holds, the line stays in the secondary colour.
  QLabel* state = in && model_->listsThisDevice(n) ? colored(line, green(), w)
                                                  : ui::secondary(line, w);
  state->setObjectName("thisMacState");
  QPushButton* toggle = ui::rowButton("thisMac", in ? L("Remove this device") : L("Add this device"), w);
  state->setWordWrap(true);
  mac->addWidget(state, 1);
  mac->addWidget(toggle);
  col->addLayout(mac);

  for (const MyNetworksModel::Member& m : n.members) {
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    QColor off = ui::secondaryText(w);
    off.setAlphaF(0.4f);
    line->addWidget(new Dot(m.online ? green() : off, w));
    auto* who = new ui::ElidedLabel(m.name, w);
    who->setObjectName("member");
    who->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    line->addWidget(who, 1);
    // The address is an empty string when the answer had none, and the line then ends with the
    // name.
    if (!m.address.isEmpty()) {
      QLabel* addr = mono(m.address, w);
      ui::tint(addr, ui::secondaryText(addr));
      line->addWidget(addr);
    }
    col->addLayout(line);
  }

  // The handlers capture the network by value, since a reload replaces the model's list and a
  // reference into it would dangle.
  connect(invite, &QPushButton::clicked, this, [this, n] { ask(n, "invite"); });
  connect(rename, &QPushButton::clicked, this, [this, n] { ask(n, "rename"); });
  connect(remove, &QPushButton::clicked, this, [this, n] { ask(n, "delete"); });
  connect(toggle, &QPushButton::clicked, this, [this, n, in] { model_->setThisMac(n, !in); });
  return w;
}

// Opens the question for one operation, with "which" choosing the text and later the model call; a
// value other than "invite" or "rename" means delete. At most one such dialog is open, so a
// previous one is rejected first, and its operation does not run.
void MyNetworksView::ask(const MyNetworksModel::Network& n, const QString& which) {
  if (dialog_) dialog_->reject();
  PromptDialog::Spec spec;
  if (which == QLatin1String("invite")) {
    spec = {L("Invite to %@", ui::shortName(n.name)), {}, L("Whose device, e.g. mum's phone"), {},
            L("Make invite"), true, false};
    spec.maxLength = MyNetworksModel::kMaxNameLength;
  } else if (which == QLatin1String("rename")) {
    // The dialog is given the present name; if it is accepted unchanged, the model's rename()
    // sends nothing.
    spec = {L("Rename"), {}, {}, n.name, L("OK"), true, false};
    spec.maxLength = MyNetworksModel::kMaxNameLength;
  } else {
    spec = {L("Delete “%@”?", ui::shortName(n.name)),
            L("Its devices will no longer see each other through it. This cannot be undone."),
            {}, {}, L("Delete"), false, true};
  }
  auto* d = new PromptDialog(spec, this);
  d->setObjectName(which);
  // The dialog deletes itself when closed, and dialog_, being a QPointer, then becomes null
  // without further work.
  d->setAttribute(Qt::WA_DeleteOnClose);
  dialog_ = d;
  // Network and operation are copied because the dialog may stay open across reloads that replace
  // the row it came from. The text is read only on acceptance, while the dialog still exists.
  connect(d, &QDialog::accepted, this, [this, d, n, which] {
    if (which == QLatin1String("invite"))
      model_->makeInvite(n, d->text());
    else if (which == QLatin1String("rename"))
      model_->rename(n, d->text());
    else
      model_->remove(n);
  });
  // open() returns at once instead of blocking, so the rest of the window's events, a finishing
  // request among them, are still handled.
  d->open();
}

// Makes the sheet follow the model's invite: a new invite opens a sheet, a cleared one takes it
// down, and the same one leaves it alone. The last case matters because each changed() ends up
// here, and the sheet must not reopen on every reload.
void MyNetworksView::syncSheet() {
  const auto invite = model_->invite();
  if (invite && invite->id != sheetFor_) {
    if (sheet_) sheet_->deleteLater();
    sheetFor_ = invite->id;
    sheet_ = makeInviteSheet(*invite, this);
    // The id is captured so that an older sheet which finishes late cannot close the invite that
    // replaced it. For the current sheet, closeInvite() emits changed(), which comes back to this
    // method and takes the branch below.
    connect(sheet_, &QDialog::finished, model_, [this, id = invite->id] {
      if (model_->invite() && model_->invite()->id == id) model_->closeInvite();
    });
    sheet_->open();
  } else if (!invite && sheet_) {
    QDialog* s = sheet_;
    // Cleared before the sheet goes, since deleteLater() destroys it only when control returns to
    // the event loop and inviteSheet() would return it until then.
    sheet_ = nullptr;
    sheetFor_ = {};
    s->hide();
    s->deleteLater();
  }
}
