#include "app/windows/ShareAccessView.h"

#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/L.h"
#include "app/ui/Buttons.h"
#include "app/ui/Form.h"
#include "app/ui/ListRow.h"
#include "app/ui/ScrollPage.h"
#include "app/ui/Text.h"
#include "app/ui/WheelSafe.h"
#include "app/windows/AccountForm.h"
#include "app/windows/ListForm.h"

using namespace AccountForm;
namespace A = AccessAPIService;

namespace {

QComboBox* combo(const QString& objectName, QWidget* parent) {
  auto* c = new ui::ComboBox(parent);
  c->setObjectName(objectName);
  c->setMinimumHeight(26);
  return c;
}

// Replaces the entries only when they differ, so an open list or the focus is not disturbed.
void setEntries(QComboBox* c, const QList<QPair<QString, QString>>& entries, const QString& chosen) {
  bool same = c->count() == entries.size();
  for (int i = 0; same && i < entries.size(); ++i)
    same = c->itemText(i) == entries[i].first && c->itemData(i).toString() == entries[i].second;
  if (!same) {
    QSignalBlocker block(c);
    c->clear();
    for (const auto& [text, id] : entries) c->addItem(text, id);
  }
  QSignalBlocker block(c);
  c->setCurrentIndex(c->findData(chosen));
}

QLabel* centred(QWidget* parent) {
  QLabel* l = ui::caption(QString(), parent);
  l->setAlignment(Qt::AlignCenter);
  return l;
}

}  // namespace

QString ShareAccessView::windowTitle() { return L("Norvane Tunnel — Share Access"); }

ShareAccessView::ShareAccessView(std::function<void()> onManageAccess,
                                 std::function<void()> onSignIn, QWidget* parent)
    : QWidget(parent),
      model_(new ShareAccessModel(this)),
      onManageAccess_(std::move(onManageAccess)) {
  // Everything above the buttons scrolls when the screen is too small for it; the buttons stay.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(24, 24, 24, 8);
  col->setSpacing(0);
  auto* scroll = new ui::ScrollPage(page, this);
  page_ = scroll;
  scroll->setObjectName("page");
  outer->addWidget(scroll, 1);
  col->addWidget(header(Symbol::personPlus, L("Share Access"), this));
  col->addSpacing(8);
  QLabel* note = centred(this);
  note->setText(L("Creates a single-use invite. The other device generates its own key — you "
                  "never see or send a private key."));
  col->addWidget(note);
  col->addSpacing(12);
  quote_ = centred(this);
  quote_->setObjectName("quote");
  entitlement_ = centred(this);
  entitlement_->setObjectName("entitlement");
  col->addWidget(quote_);
  col->addSpacing(4);
  col->addWidget(entitlement_);
  // Signed out, the cost line becomes the sign-in notice every account window shows, and the
  // validity line goes: there is no quote to tell it.
  signedOut_ =
      ListForm::signedOutNotice(L("Sign in with an account to share access"), onSignIn, this);
  signedOut_->setObjectName("signedOut");
  col->addWidget(signedOut_);
  col->addSpacing(14);

  server_ = lineEdit("server", "vpn.norvane.example:8446", this);
  name_ = lineEdit("name", L("whose device is this?"), this);
  duration_ = combo("duration", this);
  network_ = combo("network", this);
  payFrom_ = combo("payFrom", this);
  auto* grid = formGrid();
  grid->setVerticalSpacing(10);
  addRow(grid, L("Server"), server_);
  addRow(grid, L("Name"), name_);
  addRow(grid, L("Duration"), duration_);
  networkRow_ = {addRow(grid, L("Network"), network_), network_};
  payFromRow_ = {addRow(grid, L("Pay from"), payFrom_), payFrom_};
  col->addLayout(grid);
  error_ = ui::errorLine(this);
  error_->setContentsMargins(fieldIndent(), 8, 0, 0);
  col->addWidget(error_);

  invite_ = new QWidget(this);
  invite_->setObjectName("invite");
  auto* inv = new QVBoxLayout(invite_);
  inv->setContentsMargins(0, 20, 0, 0);
  inv->setSpacing(10);
  qr_ = new QLabel(invite_);
  qr_->setObjectName("qr");
  token_ = ListForm::mono(QString(), invite_);
  token_->setObjectName("token");
  redeem_ = ui::caption(QString(), invite_);
  redeem_->setObjectName("redeem");
  redeem_->setWordWrap(false);
  copy_ = ui::button("copyLink", L("Copy Invite Link"), invite_);
  inviteNote_ = ui::secondary(QString(), invite_);
  inviteNote_->setObjectName("inviteNote");
  inviteNote_->setAlignment(Qt::AlignCenter);
  for (QWidget* w : {static_cast<QWidget*>(qr_), static_cast<QWidget*>(token_),
                     static_cast<QWidget*>(redeem_), static_cast<QWidget*>(copy_)})
    inv->addWidget(w, 0, Qt::AlignHCenter);
  inv->addWidget(inviteNote_);
  col->addWidget(invite_);
  col->addStretch();
  auto* foot = new QVBoxLayout;
  foot->setContentsMargins(24, 12, 24, 20);
  foot->setSpacing(0);
  outer->addLayout(foot);

  // One row of buttons that answer the window, the invite as its main action; the two side
  // actions ride below as links, as the sign-in window's do. The spare height stays below all.
  busy_ = new BusyIndicator(this);
  close_ = ui::button("close", L("Close"), this);
  generate_ = ui::primaryButton("generate", L("Generate Invite"), this);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(12);
  actions->addWidget(busy_);
  actions->addStretch();
  actions->addWidget(close_);
  actions->addWidget(generate_);
  foot->addLayout(actions);
  foot->addSpacing(10);
  manage_ = ui::linkButton("manageAccess", L("Manage Access…"), this);
  extend_ = ui::linkButton("extend", L("Extend from wallet"), this);
  auto* links = new QHBoxLayout;
  links->setSpacing(6);
  links->addStretch();
  links->addWidget(manage_);
  links->addWidget(ui::caption(QStringLiteral("·"), this));
  links->addWidget(extend_);
  links->addStretch();
  foot->addLayout(links);

  server_->setText(model_->server);
  connect(server_, &QLineEdit::textEdited, this, [this](const QString& t) {
    model_->server = t;
    refresh();
  });
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& t) {
    model_->name = t;
    refresh();
  });
  auto bindCombo = [this](QComboBox* c, QString ShareAccessModel::*field) {
    connect(c, &QComboBox::currentIndexChanged, this, [this, c, field] {
      model_->*field = c->currentData().toString();
      refresh();
    });
  };
  bindCombo(duration_, &ShareAccessModel::selectedSku);
  bindCombo(network_, &ShareAccessModel::selectedNetworkId);
  bindCombo(payFrom_, &ShareAccessModel::selectedPayFrom);
  connect(manage_, &QPushButton::clicked, this, [this] {
    if (onManageAccess_) onManageAccess_();
  });
  connect(close_, &QPushButton::clicked, this, [this] { closeOwnWindow(this); });
  connect(extend_, &QPushButton::clicked, this, [this] {
    const A::ShareSKU pack = model_->quote().sku(model_->selectedSku);
    confirmThen(pack.priceMinor, L("Extend your VPN by %@?", pack.title()),
                L("Pay %@", model_->money(pack.priceMinor)), [this] { model_->extendSelf(); });
  });
  connect(generate_, &QPushButton::clicked, this, [this] {
    const A::ShareSKU pack = model_->quote().sku(model_->selectedSku);
    const bool fromWallet = model_->selectedPayFrom == QLatin1String("wallet");
    confirmThen(fromWallet ? pack.priceMinor : 0, L("Share %@ with “%@”?", pack.title(), model_->name),
                L("Generate Invite"), [this] { model_->generate(); });
  });
  connect(copy_, &QPushButton::clicked, this, [this] {
    if (!model_->invite()) return;
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(model_->joinLink(*model_->invite()));
    copy_->setText(L("Link copied ✓"));  // until the next invite
  });
  connect(model_, &ShareAccessModel::changed, this, &ShareAccessView::refresh);
  ListForm::followSession(this, [this] { refresh(); }, [this] {
    model_->refreshQuote();
    model_->checkInvite();
  });
  ui::bindDefault(this, generate_, close_);
  refresh();
}

void ShareAccessView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  refresh();  // the account may have come or gone while the window was closed
  model_->refreshQuote();
  model_->checkInvite();
}

bool ShareAccessView::event(QEvent* e) {
  // A window passes its activation on to its children as this event (ActivationChange stays
  // with the window itself).
  if (e->type() == QEvent::WindowActivate && model_->invite()) {
    model_->checkInvite();
    refresh();
  }
  return QWidget::event(e);
}

void ShareAccessView::confirmThen(qint64 price, const QString& title, const QString& accept,
                                  std::function<void()> act) {
  if (price <= 0) return act();
  if (confirm_) confirm_->reject();
  const qint64 balance = model_->quote().balanceMinor;
  auto* d = new ListForm::PromptDialog(
      {title,
       L("%@ will be taken from your wallet. Balance: %@.", model_->money(price),
         model_->money(balance)),
       {}, {}, accept, false, false},
      this);
  d->setObjectName("confirm");
  d->setAttribute(Qt::WA_DeleteOnClose);
  confirm_ = d;
  connect(d, &QDialog::accepted, this, [this, act = std::move(act)] {
    // The buttons were disabled by a run that started meanwhile: never submit twice.
    if (!model_->isLoading()) act();
  });
  d->open();
}

void ShareAccessView::refresh() {
  const bool busy = model_->isLoading();
  const bool account = model_->hasAccount();
  quote_->setText(model_->quoteLabel());
  entitlement_->setText(model_->entitlementLabel());
  quote_->setVisible(account);
  entitlement_->setVisible(account);
  signedOut_->setVisible(!account);
  // Without an account nothing here can be used: the form reads as such, as My networks' does.
  for (QWidget* w : {static_cast<QWidget*>(server_), static_cast<QWidget*>(name_),
                     static_cast<QWidget*>(duration_), static_cast<QWidget*>(network_),
                     static_cast<QWidget*>(payFrom_)})
    w->setEnabled(!busy && account);
  syncChoices();
  ui::showError(error_, model_->errorMsg());
  busy_->setBusy(busy);
  extend_->setEnabled(!busy && account);
  generate_->setEnabled(model_->canGenerate());
  syncInvite();
}

void ShareAccessView::syncChoices() {
  QList<QPair<QString, QString>> packs;
  for (const A::ShareSKU& s : model_->quote().packs()) packs.append({model_->skuLabel(s), s.id});
  setEntries(duration_, packs, model_->selectedSku);
  const QList<NetworkOption> nets = model_->accountNetworks();
  // "No network" is a choice of its own, first and the default: an invite never carries a
  // network the user did not pick.
  QList<QPair<QString, QString>> networks{{L("No network (default)"), QString()}};
  for (const NetworkOption& n : nets)
    networks.append({ui::shortName(n.name.isEmpty() ? n.id : n.name), n.id});
  setEntries(network_, networks, model_->selectedNetworkId);
  for (QWidget* w : networkRow_) w->setVisible(!nets.isEmpty());
  setEntries(payFrom_, {{L("Wallet"), "wallet"}, {L("My remaining VPN"), "entitlement"}},
             model_->selectedPayFrom);
  for (QWidget* w : payFromRow_) w->setVisible(!model_->quote().validUntil.isEmpty());
}

void ShareAccessView::syncInvite() {
  const auto& invite = model_->invite();
  invite_->setVisible(invite.has_value());
  // An invite that no longer works keeps its place with a word on what became of it; its code,
  // link and expiry would invite the user to hand it out.
  const std::optional<QString> notice = model_->inviteNotice();
  inviteNote_->setVisible(notice.has_value());
  inviteNote_->setText(notice.value_or(QString()));
  for (QWidget* w : {static_cast<QWidget*>(token_), static_cast<QWidget*>(redeem_),
                     static_cast<QWidget*>(copy_)})
    w->setVisible(!notice);
  qr_->setVisible(!notice && model_->qrImage().has_value());
  if (!invite || invite->token == shownToken_) return;
  shownToken_ = invite->token;
  // Where the screen is too small for the whole page, the new invite scrolls into view (after
  // the window has grown to what it can).
  QTimer::singleShot(0, this, [this] { page_->ensureWidgetVisible(copy_, 0, 12); });
  copy_->setText(L("Copy Invite Link"));
  token_->setText(invite->token);
  redeem_->setText(L("Redeem before: %@", AccessAPIService::Quote::formatUntil(invite->expiresAt)));
  if (const auto& img = model_->qrImage()) {
    qr_->setPixmap(ListForm::sharpPixmap(*img, 240));
    qr_->setFixedSize(240, 240);
  }
}
