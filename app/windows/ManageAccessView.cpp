#include "app/windows/ManageAccessView.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/L.h"
#include "app/ui/Buttons.h"
#include "app/ui/Card.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/ListRow.h"
#include "app/ui/NorvaneStyle.h"
#include "app/ui/Text.h"
#include "app/windows/AccountForm.h"
#include "app/windows/ListForm.h"

using namespace ListForm;
using AccountForm::BusyIndicator;

namespace {

// Names come from users: one that does not fit gives way to the row's button, whole in its
// tooltip.
QLabel* medium(const QString& text, QWidget* parent) {
  auto* l = new ui::ElidedLabel(text, parent);
  QFont f = l->font();
  f.setWeight(QFont::Medium);
  l->setFont(f);
  return l;
}

// A row of a name over a detail line, with the action at the right.
QWidget* entryRow(const QString& objectName, const QString& title, const QString& detail,
                  QPushButton* action) {
  auto* w = new QWidget;
  w->setObjectName(objectName);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(12, 6, 12, 6);
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  text->addWidget(medium(title, w));
  QLabel* d = ui::secondary(detail, w);
  d->setObjectName("detail");
  text->addWidget(d);
  row->addLayout(text, 1);
  action->setParent(w);
  row->addWidget(action, 0, Qt::AlignVCenter);
  return w;
}

// A date and time kept on one line: wrapped inside, its time would stand alone on the next.
QString unbroken(QString text) { return text.replace(QLatin1Char(' '), QChar(0x00A0)); }

// What an invite grants, when the service says so; a grant it does not give is left out rather
// than shown as "?".
QString inviteLine(const AdminAPIService::Invite& i) {
  const QString until = unbroken(AccessAPIService::Quote::formatUntil(i.expiresAt));
  const QString grant = ManageAccessModel::grantLabel(i);
  if (grant == QLatin1String("?")) return L("redeem by %@", until);
  return L("grants %1$@ — redeem by %2$@", grant, until);
}

QWidget* placeholderRow(const QString& text) {
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(12, 8, 12, 8);
  QLabel* l = ui::secondary(text, w);
  l->setObjectName("placeholder");
  row->addWidget(l);
  return w;
}

QWidget* ownDeviceRow(const AccessAPIService::OwnDevice& d, const std::optional<QString>& mine) {
  auto* w = new QWidget;
  w->setObjectName("device:" + d.address);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(12, 6, 12, 6);
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  auto* first = new QHBoxLayout;
  first->setSpacing(6);
  QLabel* address = mono(d.address, w, false);
  QFont f = address->font();
  f.setWeight(QFont::Medium);
  address->setFont(f);
  first->addWidget(address);
  if (mine && *mine == d.address) {
    QLabel* badge = colored(L("This device"), blue(), w);
    badge->setObjectName("thisDevice");
    first->addWidget(badge);
  }
  first->addStretch();
  text->addLayout(first);
  if (d.online) {
    text->addWidget(colored(L("online now"), green(), w));
  } else if (d.lastSeen) {
    QLabel* seen = ui::secondary(L("last seen %@", ManageAccessModel::relative(*d.lastSeen)), w);
    seen->setWordWrap(false);  // one short line; wrapping it made the row lose its height
    text->addWidget(seen);
  }
  row->addLayout(text, 1);
  if (d.revoked) {
    QLabel* revoked = colored(L("Revoked"), NorvaneStyle::Palette::error(), w);
    revoked->setObjectName("revoked");
    row->addWidget(revoked);
  }
  return w;
}

}  // namespace

QString ManageAccessView::windowTitle() { return L("Norvane Tunnel — Manage Access"); }

ManageAccessView::ManageAccessView(std::function<void()> onSignIn, QWidget* parent)
    : QWidget(parent), model_(new ManageAccessModel(this)) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  busy_ = new BusyIndicator(this);
  refresh_ = ui::button("refresh", L("Refresh"), this);
  QWidget* header =
      titleBar(AccountForm::Symbol::peopleGear, L("Manage Access"), busy_, refresh_, this);
  header->setContentsMargins(20, 20, 20, 12);
  col->addWidget(header);
  error_ = ui::errorLine(this);
  error_->setContentsMargins(20, 2, 20, 12);
  col->addWidget(error_);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* holder = new QWidget(scroll);
  listsHolder_ = new QVBoxLayout(holder);
  listsHolder_->setContentsMargins(20, 0, 20, 6);
  listsHolder_->setSpacing(0);
  signedOut_ = signedOutNotice(L("Sign in with an account to share access"), onSignIn, holder);
  listsHolder_->addWidget(signedOut_);
  signedOutGap_ = new QWidget(holder);
  signedOutGap_->setFixedHeight(12);
  listsHolder_->addWidget(signedOutGap_);
  scroll->setWidget(holder);
  col->addWidget(scroll, 1);

  connect(refresh_, &QPushButton::clicked, model_, [this] { model_->refresh(); });
  connect(model_, &ManageAccessModel::changed, this, &ManageAccessView::refresh);
  followSession(this, [this] { refresh(); }, [this] { model_->refresh(); });
  refresh();
}

void ManageAccessView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  model_->refresh();
}

QWidget* ManageAccessView::row(const QString& name) const {
  return lists_ ? lists_->findChild<QWidget*>(name) : nullptr;
}

void ManageAccessView::refresh() {
  busy_->setBusy(model_->isLoading());
  refresh_->setEnabled(!model_->isLoading() && model_->hasAccount());
  // Signed out, the lists' place says so (as every account window does) rather than a red line:
  // nothing has failed.
  const bool account = model_->hasAccount();
  signedOut_->setVisible(!account);
  signedOutGap_->setVisible(!account);
  ui::showError(error_, account ? model_->errorMsg() : std::nullopt);
  // Each finished load replaces the lists as a whole.
  if (model_->loadGeneration() != shownGeneration_) rebuild();
  // Rows a session the service has since ended brought would offer Revoke and Cancel that can
  // only fail: without an account they wait, hidden, for the next sign-in's load.
  const bool rows = !model_->keys().isEmpty() || !model_->invites().isEmpty() ||
                    (model_->myDevices() && !model_->myDevices()->isEmpty());
  if (lists_) lists_->setVisible(account || !rows);
}

void ManageAccessView::rebuild() {
  shownGeneration_ = model_->loadGeneration();
  if (lists_) lists_->deleteLater();
  lists_ = new QWidget;
  auto* col = new QVBoxLayout(lists_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  auto section = [&](const QString& title) {
    col->addWidget(ui::sectionTitle(title, lists_));
    auto* card = new ui::Card(lists_);
    col->addWidget(card);
    return card;
  };

  // Under a failed load an empty section would read as an empty account, not as a list that
  // could not be had: such sections are left out and the error line speaks alone. Rows an
  // earlier load brought stay.
  const bool failed = model_->loadFailed();
  const auto& devices = model_->myDevices();
  if (devices && !(failed && devices->isEmpty())) {
    ui::Card* card = section(L("Your devices"));
    for (const auto& d : *devices) card->addRow(ownDeviceRow(d, model_->thisAddress()));
    if (auto note = model_->devicesNote())
      card->addRow(placeholderRow(*note));
    else if (devices->isEmpty())
      card->addRow(placeholderRow(L("No devices")));
    QLabel* footer =
        ui::secondary(L("Lost a device? Send its ten characters to support and it will be cut off."),
                  lists_);
    footer->setContentsMargins(10, 0, 10, 0);
    col->addWidget(footer);
    col->addSpacing(8);
  }

  if (!(failed && model_->keys().isEmpty())) {
    ui::Card* guests = section(L("Guests"));
    if (model_->keys().isEmpty()) guests->addRow(placeholderRow(L("No guests")));
    for (const AdminAPIService::AuthorizedKey& k : model_->keys()) {
      QPushButton* revoke = ui::destructiveButton("revoke", L("Revoke"), nullptr);
      connect(revoke, &QPushButton::clicked, model_, [this, k] { model_->revoke(k); });
      guests->addRow(entryRow("guest:" + k.pubKey, k.name,
                              ManageAccessModel::expiryLabel(k.expiresAt), revoke));
    }
    col->addSpacing(8);
  }

  if (!(failed && model_->invites().isEmpty())) {
    ui::Card* invites = section(L("Pending invites"));
    if (model_->invites().isEmpty()) invites->addRow(placeholderRow(L("No pending invites")));
    for (const AdminAPIService::Invite& i : model_->invites()) {
      QPushButton* cancel = ui::destructiveButton("cancel", L("Cancel…"), nullptr);
      connect(cancel, &QPushButton::clicked, this, [this, i] {
        if (confirm_) confirm_->reject();
        auto* d = new PromptDialog(
            {L("Cancel the invite for “%@”?", ui::shortName(i.name)),
             L("Its link stops working at once."), {}, {}, L("Cancel Invite"), false, true},
            this);
        d->setObjectName("confirmCancel");
        d->setAttribute(Qt::WA_DeleteOnClose);
        confirm_ = d;
        connect(d, &QDialog::accepted, model_, [this, i] { model_->cancel(i); });
        d->open();
      });
      invites->addRow(entryRow("invite:" + i.token, i.name,
                               inviteLine(i),
                               cancel));
    }
  }
  col->addStretch();
  listsHolder_->addWidget(lists_);
}
