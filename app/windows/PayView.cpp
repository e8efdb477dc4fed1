/*
 * Draws the state of a PayModel and passes the user's presses back to it. The constructor builds
 * the fixed widgets once; refresh() then sets their texts, checks and visibility from the model,
 * both on changed() and after presses that write a model field directly. The pack, amount and
 * method rows are the part that is rebuilt, and only when their signature differs. Showing the
 * view starts the model's on-show task and hiding it calls cancelWatches().
 */
#include "app/windows/PayView.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/L.h"
#include "app/ui/Buttons.h"
#include "app/ui/Card.h"
#include "app/ui/Text.h"
#include "app/windows/AccountForm.h"
#include "app/windows/ListForm.h"

using namespace ListForm;
using AccountForm::BusyIndicator;
namespace A = AccessAPIService;

namespace {

// A list row that is pressed to choose it; the chosen one carries a check mark.
QPushButton* choiceRow(const QString& objectName, const QString& text, bool chosen) {
  auto* b = new QPushButton;
  b->setObjectName(objectName);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setMinimumHeight(30);
  b->setStyleSheet(QStringLiteral("QPushButton { border: none; text-align: left; }"
                                  "QPushButton:hover { background: rgba(0,0,0,0.035); }"));
  auto* row = new QHBoxLayout(b);
  row->setContentsMargins(12, 0, 12, 0);
  auto* label = new QLabel(text, b);
  // Presses and hovering pass through the label to the button, so the whole row acts as one
  // target.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(label, 1);
  if (chosen) {
    QLabel* check = colored(QStringLiteral("✓"), blue(), b, false);
    check->setObjectName("checkmark");
    QFont f = check->font();
    f.setWeight(QFont::Bold);
    check->setFont(f);
    check->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(check);
  }
  return b;
}

QPushButton* segment(const QString& objectName, const QString& text, QWidget* parent) {
  QPushButton* b = ui::button(objectName, text, parent);
  b->setCheckable(true);
  b->setMinimumHeight(26);
  // arg() puts the same colour in both %1 places, so the checked segment's border matches its
  // fill.
  b->setStyleSheet(QStringLiteral(
      "QPushButton { border: 1px solid rgba(0,0,0,0.15); background: palette(base); "
      "padding: 3px 14px; }"
      "QPushButton:checked { background: %1; color: white; border-color: %1; }")
                       .arg(blue().name()));
  return b;
}

}  // namespace

QString PayView::windowTitle() { return L("Norvane Tunnel — Pay"); }

PayView::PayView(std::function<void()> onSignIn, QWidget* parent)
    : QWidget(parent), model_(new PayModel(this)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // The body follows the width of the viewport, which is why the horizontal bar can be turned off;
  // only the height scrolls.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);
  auto* body = new QWidget(scroll);
  scroll->setWidget(body);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(20, 12, 20, 6);
  col->setSpacing(6);
  col->addWidget(titleBar(AccountForm::Symbol::card, L("Pay"), nullptr, nullptr, body));
  col->addSpacing(6);

  access_ = new QWidget(body);
  auto* accessCol = new QVBoxLayout(access_);
  accessCol->setContentsMargins(0, 0, 0, 0);
  accessCol->setSpacing(6);
  accessCol->addWidget(ui::sectionTitle(L("Your access"), access_));
  auto* access = new ui::Card(access_);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(4);
  until_ = ui::secondary(QString(), body, false);
  until_->setObjectName("until");
  wallet_ = ui::secondary(QString(), body, false);
  wallet_->setObjectName("wallet");
  lines->addWidget(until_);
  lines->addWidget(wallet_);
  access->addRow(lines);
  accessCol->addWidget(access);
  accessCol->addSpacing(2);
  col->addWidget(access_);

  notEnabled_ = ui::secondary(L("Payments are not enabled on this server yet."), body, false);
  notEnabled_->setObjectName("notEnabled");
  notEnabled_->setContentsMargins(10, 0, 0, 0);
  col->addWidget(notEnabled_);
  // Signed out the window has nothing to act on: the notice stands alone in its middle.
  signedOut_ = new QWidget(body);
  auto* centre = new QVBoxLayout(signedOut_);
  centre->setContentsMargins(0, 0, 0, 40);
  centre->addStretch();
  centre->addWidget(signedOutNotice(L("Sign in with an account to pay"), onSignIn, signedOut_));
  centre->addStretch();
  col->addWidget(signedOut_, 1);
  // Stands in for the payment part while an account's first quote is awaited; refresh() decides
  // when it shows and when its indicator runs.
  waiting_ = new QWidget(body);
  auto* waitRow = new QHBoxLayout(waiting_);
  quoteBusy_ = new BusyIndicator(waiting_);
  waitRow->addStretch();
  waitRow->addWidget(quoteBusy_);
  waitRow->addStretch();
  col->addWidget(waiting_);

  payment_ = new QWidget(body);
  auto* pay = new QVBoxLayout(payment_);
  pay->setContentsMargins(0, 0, 0, 0);
  pay->setSpacing(6);
  auto* picker = new QHBoxLayout;
  picker->setSpacing(0);
  QLabel* what = ui::secondary(L("What to buy"), payment_, false);
  buyTime_ = segment("buyTime", L("Buy time"), payment_);
  addMoney_ = segment("addMoney", L("Add money"), payment_);
  // A QButtonGroup is exclusive by default, so pressing one segment releases the other at once,
  // before refresh() sets both from the model.
  auto* group = new QButtonGroup(this);
  group->addButton(buyTime_);
  group->addButton(addMoney_);
  picker->addWidget(what);
  picker->addSpacing(8);
  picker->addStretch();
  picker->addWidget(buyTime_);
  picker->addWidget(addMoney_);
  pay->addLayout(picker);
  pay->addSpacing(4);
  // Title and card start empty, since both depend on whether time or money is being bought;
  // rebuildChoices() fills them.
  choicesTitle_ = ui::sectionTitle(QString(), payment_);
  pay->addWidget(choicesTitle_);
  choices_ = new ui::Card(payment_);
  pay->addWidget(choices_);
  pay->addSpacing(8);
  pay->addWidget(ui::sectionTitle(L("Pay with"), payment_));
  methods_ = new ui::Card(payment_);
  pay->addWidget(methods_);
  pay->addSpacing(6);

  // The desktop found no browser for the checkout: the link itself, to copy into one or to try
  // again (the two buttons join the row below), in place of waiting on a page that never opened.
  noBrowser_ = new QWidget(payment_);
  noBrowser_->setObjectName("noBrowser");
  auto* nb = new QVBoxLayout(noBrowser_);
  nb->setContentsMargins(0, 0, 0, 0);
  nb->setSpacing(4);
  QLabel* why = ui::secondary(L("The browser did not open. Pay at this link:"), noBrowser_);
  why->setObjectName("noBrowserHint");
  nb->addWidget(why);
  auto* linkRow = new QHBoxLayout;
  linkRow->setSpacing(8);
  checkoutLink_ = linkField(QString(), noBrowser_);
  copyLink_ = ui::button("copyLink", L("Copy link"), noBrowser_);
  linkRow->addWidget(checkoutLink_, 1);
  linkRow->addWidget(copyLink_);
  nb->addLayout(linkRow);
  pay->addWidget(noBrowser_);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  openAgain_ = ui::button("openAgain", L("Open again"), payment_);
  pay_ = ui::primaryButton("pay", QString(), payment_);
  startOver_ = ui::button("startOver", L("Start over"), payment_);
  busy_ = new BusyIndicator(payment_);
  // While a checkout waits in the browser, this line stands where the pay button was.
  browserHint_ = ui::secondary(L("Finish paying in your browser."), payment_, false);
  browserHint_->setObjectName("browserHint");
  browserHint_->setWordWrap(false);
  // The pay button and the browser hint sit side by side in the row, but refresh() shows at most
  // one of them, so they appear to share a place.
  actions->addWidget(pay_);
  actions->addWidget(browserHint_);
  actions->addWidget(openAgain_);
  actions->addWidget(startOver_);
  actions->addWidget(busy_);
  actions->addStretch();
  pay->addLayout(actions);
  error_ = ui::errorLine(payment_);
  error_->setContentsMargins(0, 2, 0, 0);
  pay->addWidget(error_);
  paid_ = colored(L("Payment received. Thank you!"), green(), payment_);
  paid_->setObjectName("paid");
  paid_->setContentsMargins(0, 2, 0, 0);
  pay->addWidget(paid_);
  col->addWidget(payment_);
  col->addStretch();

  connect(buyTime_, &QPushButton::clicked, this, [this] {
    // buyTime is a plain field and writing it emits nothing, and dismissPaidNotice() emits only
    // when a notice was up, so refresh() is called outright.
    model_->buyTime = true;
    model_->dismissPaidNotice();
    refresh();
  });
  connect(addMoney_, &QPushButton::clicked, this, [this] {
    model_->buyTime = false;
    model_->dismissPaidNotice();
    refresh();
  });
  connect(pay_, &QPushButton::clicked, model_, [this] {
    // Asked again at the press itself. poll() sets isLoading_ before its first suspension, so a
    // second press finds canPay() false and starts no second checkout.
    if (model_->canPay()) model_->pay();
  });
  connect(startOver_, &QPushButton::clicked, model_, &PayModel::startOver);
  connect(copyLink_, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(model_->pendingPayUrl());
    // This text stays until refresh() finds a different address in the link field and sets the
    // label back.
    copyLink_->setText(L("Link copied ✓"));
  });
  connect(openAgain_, &QPushButton::clicked, model_, &PayModel::openAgain);
  connect(model_, &PayModel::changed, this, &PayView::refresh);
  followSession(this, [this] { refresh(); }, [this] { model_->onShow(); });
  // Gives the widgets their first state, since changed() may not have been emitted yet.
  refresh();
}

void PayView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  model_->onShow();
}

bool PayView::event(QEvent* e) {
  // An open window brought forward again (from the menu, or back from the browser) asks for the
  // balance anew: a payment, a share or a refund may have changed it meanwhile. Its first
  // activation comes with the showing, which asks already.
  if (e->type() == QEvent::WindowActivate && isVisible() && model_->quoteLoaded())
    model_->refreshQuote();
  return QWidget::event(e);
}

void PayView::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  // changed() stays connected while the view is hidden, so a payment watch that goes on still
  // updates the labels.
  model_->cancelWatches();
}

void PayView::refresh() {
  const A::Quote& q = model_->quote();
  until_->setText(model_->untilLabel());
  wallet_->setText(L("Wallet: %@", model_->money(q.balanceMinor)));
  // Without an account no quote is ever asked for: say so instead of waiting for one.
  const bool account = model_->hasAccount();
  access_->setVisible(account);
  signedOut_->setVisible(!account);
  // Three parts exclude one another here. With walletReady the payment part shows and the next two
  // hide; without it, an account sees the waiting row until a quote has loaded and the "not
  // enabled" line afterwards.
  payment_->setVisible(q.walletReady);
  notEnabled_->setVisible(account && !q.walletReady && model_->quoteLoaded());
  waiting_->setVisible(account && !q.walletReady && !model_->quoteLoaded());
  // isVisibleTo() tells whether the row would show once the view itself does. isVisible() would be
  // false while the window is still hidden, as it is during construction, and the indicator would
  // not be started.
  quoteBusy_->setBusy(waiting_->isVisibleTo(this));
  buyTime_->setChecked(model_->buyTime);
  addMoney_->setChecked(!model_->buyTime);
  pay_->setText(model_->payLabel());
  pay_->setEnabled(model_->canPay());
  startOver_->setVisible(!model_->pendingPayRef().isEmpty());
  // Once the payment is credited the link has no more use, even if the browser failed to open.
  const bool noBrowser = model_->browserFailed() && !model_->paidNotice();
  // While the link is offered the indicator rests, although the watch behind it may still be
  // running.
  busy_->setBusy(model_->isLoading() && !noBrowser);
  ui::showError(error_, model_->errorMsg());
  paid_->setVisible(model_->paidNotice());
  // A stored checkout without a thank-you notice counts as being paid in the browser; the pay
  // button then gives way to the hint, or to the link when the browser failed.
  const bool inBrowser = !model_->pendingPayRef().isEmpty() && !model_->paidNotice();
  browserHint_->setVisible(inBrowser && !noBrowser);
  noBrowser_->setVisible(noBrowser);
  openAgain_->setVisible(noBrowser);
  // refresh() runs on every change of the model, so the field is touched only for a new address.
  // Otherwise a selection made by the user and the "copied" label would be lost during a watch.
  // The cursor goes to 0 so that a long address shows its beginning.
  if (checkoutLink_->text() != model_->pendingPayUrl()) {
    checkoutLink_->setText(model_->pendingPayUrl());
    checkoutLink_->setCursorPosition(0);
    checkoutLink_->setToolTip(model_->pendingPayUrl());
    copyLink_->setText(L("Copy link"));
  }
  pay_->setVisible(!inBrowser);
  rebuildChoices();
}

void PayView::rebuildChoices() {
  // Rebuilt only when what the rows show changes, so a row under the pointer is not replaced
  // on every tick of a watch.
  QStringList sig{model_->buyTime ? "time" : "money", model_->selectedSku,
                  QString::number(model_->selectedTopup), model_->selectedMethod,
                  model_->selectedBank, model_->quote().currency};
  // Prices count as well as ids, and the currency is already in the list, so a pack going from 500
  // to 600 under the same id is drawn again.
  for (const A::ShareSKU& s : model_->quote().packs()) sig << s.id << QString::number(s.priceMinor);
  for (qint64 a : model_->catalog().topupPresetsMinor) sig << QString::number(a);
  for (const A::PayMethod& m : model_->catalog().methods) sig << m.id << m.kind << m.title << m.bankCode;
  // A control character that ordinary text does not contain keeps neighbouring fields apart: "ab"
  // and "c" give a different key from "a" and "bc", which a plain join would make equal.
  const QString key = sig.join(QChar(0x1f));
  if (key == shownChoices_) return;
  shownChoices_ = key;

  choices_->clear();
  if (model_->buyTime) {
    choicesTitle_->setText(QLocale().toUpper(L("Pack")));
    for (const A::ShareSKU& s : model_->quote().packs()) {
      QPushButton* b = choiceRow("pack:" + s.id, model_->skuLabel(s), s.id == model_->selectedSku);
      // The id is copied into the handler, because the row outlives this loop and the model may
      // replace its quote meanwhile. Writing selectedSku emits nothing, so the handler calls
      // refresh() to move the check mark.
      connect(b, &QPushButton::clicked, this, [this, id = s.id] {
        model_->selectedSku = id;
        refresh();
      });
      choices_->addRow(b);
    }
  } else {
    choicesTitle_->setText(QLocale().toUpper(L("Amount")));
    for (qint64 a : model_->catalog().topupPresetsMinor) {
      QPushButton* b = choiceRow("amount:" + QString::number(a), model_->money(a),
                                 a == model_->selectedTopup);
      connect(b, &QPushButton::clicked, this, [this, a] {
        model_->selectedTopup = a;
        refresh();
      });
      choices_->addRow(b);
    }
  }
  // A card without rows is hidden, for instance while no top-up amounts are known.
  choices_->setVisible(choices_->rows() > 0);
  methods_->clear();
  for (const A::PayMethod& m : model_->catalog().methods) {
    // Banks share one kind, so the bank code is used in the object name where there is one; a card
    // becomes "method:card".
    QPushButton* b = choiceRow("method:" + (m.bankCode.isEmpty() ? m.kind : m.bankCode),
                               PayModel::methodTitle(m), model_->isSelected(m));
    // The method is captured by value, since the catalogue may be replaced while the row stands.
    // choose() emits changed(), which reaches refresh() without a call here.
    connect(b, &QPushButton::clicked, this, [this, m] { model_->choose(m); });
    methods_->addRow(b);
  }
  methods_->setVisible(methods_->rows() > 0);
}
