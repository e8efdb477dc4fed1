#include "app/bypass/BypassActions.h"

#include <qcoro/qcorosignal.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "app/bypass/BypassHooks.h"
#include "app/core/AppLog.h"
#include "app/core/L.h"
#include "app/core/PreferencesManager.h"
#include "app/ui/Buttons.h"
#include "app/ui/Form.h"
#include "app/windows/AccessHooks.h"

namespace {

BypassActions::AlertRunner& runner() {
  static BypassActions::AlertRunner r;
  return r;
}

int runMessageBox(const BypassActions::Alert& a) {
  std::unique_ptr<QMessageBox> box(BypassActions::makeAlertBox(a));
  QApplication::setActiveWindow(box.get());
  box->exec();
  if (a.accessory) a.accessory->setParent(nullptr);
  return box->buttons().indexOf(box->clickedButton()) < 0
             ? -1
             : a.buttons.indexOf(box->clickedButton()->text());
}

}  // namespace

QMessageBox* BypassActions::makeAlertBox(const Alert& a) {
  auto* box = new QMessageBox;
  box->setWindowTitle(a.title);
  box->setText(QStringLiteral("<b>%1</b>").arg(a.title.toHtmlEscaped()));
  box->setTextFormat(Qt::RichText);
  box->setInformativeText(a.text);
  // Left to itself the box wraps a long text into a narrow column; alerts read at about this
  // width.
  if (auto* text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    text->setMinimumWidth(kAlertTextWidth);
  // The first button is the alert's default action and looks like every window's main one.
  for (int i = 0; i < a.buttons.size(); ++i) {
    const QString name = QStringLiteral("alertButton%1").arg(i);
    QPushButton* b = i == 0 ? ui::primaryButton(name, a.buttons[i], box)
                            : ui::button(name, a.buttons[i], box);
    box->addButton(b, i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    if (i == 0) box->setDefaultButton(b);
  }
  // Cancel on the left and the default action rightmost, as in every other window of the app,
  // whichever order the desktop's own dialogs use (1: the Mac order).
  if (auto* buttons = box->findChild<QDialogButtonBox*>())
    buttons->setStyleSheet(QStringLiteral("QDialogButtonBox { button-layout: 1; }"));
  if (a.accessory) {
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    auto* buttons = box->findChild<QDialogButtonBox*>();
    if (grid && buttons) {
      // Between the text and the buttons, as the platform's alerts place it.
      int row, col, rows, cols;
      grid->getItemPosition(grid->indexOf(buttons), &row, &col, &rows, &cols);
      grid->removeWidget(buttons);
      grid->addWidget(a.accessory, row, 1, 1, grid->columnCount() - 1);
      // A field or list needs air before the buttons, or they read as part of it.
      grid->addItem(new QSpacerItem(0, kAccessoryGap, QSizePolicy::Minimum, QSizePolicy::Fixed),
                    row + 1, 0);
      grid->addWidget(buttons, row + 2, col, rows, cols);
    }
    // Typing goes into the field at once: focus given before the box is shown is taken back by
    // its default button, so it is given once the box is up.
    QTimer::singleShot(0, a.accessory, [field = a.accessory] {
      if (!ui::focusFirstField(field)) field->setFocus(Qt::OtherFocusReason);
    });
  } else {
    // Without a field the box came up under X with no focus at all: Tab and Space did nothing.
    // The default button takes it once the box is up.
    QTimer::singleShot(0, box, [box] {
      if (QPushButton* b = box->defaultButton()) b->setFocus(Qt::OtherFocusReason);
    });
  }
  // Ctrl+W closes an alert as it closes every window, as Cancel would.
  auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), box);
  QObject::connect(close, &QShortcut::activated, box, &QDialog::reject);
  return box;
}

void BypassActions::setAlertRunner(AlertRunner r) { runner() = std::move(r); }

int BypassActions::runAlert(const Alert& alert) {
  return runner() ? runner()(alert) : runMessageBox(alert);
}

BypassActions::BypassActions(PreferencesManager* prefs, Scheduler* scheduler, QObject* parent)
    : QObject(parent),
      prefs_(prefs ? *prefs : PreferencesManager::shared()),
      scheduler_(scheduler ? *scheduler : QtScheduler::shared()) {}

void BypassActions::store(const TunnelConfig& c) { prefs_.setConfig(c); }

void BypassActions::acceptBypassOffer() {
  TunnelConfig c = prefs_.config();
  const std::optional<BypassOffer> offer = c.bypassOffer(scheduler_.now().toMSecsSinceEpoch());
  if (!offer) return;
  if (const auto* to = std::get_if<BypassOffer::SwitchTo>(&offer->kind)) {
    if (c.bypassProfiles && c.bypassProfiles->contains(to->profile)) {
      c.activeBypassProfile = to->profile;
      c.setBypassDomainsList(c.bypassProfiles->value(to->profile));
    } else {
      c.activeBypassProfile.reset();
    }
  } else if (const auto* base = std::get_if<BypassOffer::CreateBase>(&offer->kind)) {
    c.addBypassBase(base->base);
  } else {
    // Straight to the stored list, so the profile keeps its domains.
    c.bypassDomains.reset();
    c.activeBypassProfile.reset();
  }
  store(c);
  AccessHooks::reconnectIfRunning();
}

void BypassActions::dismissBypassOffer() {
  TunnelConfig c = prefs_.config();
  const std::optional<BypassOffer> offer = c.bypassOffer(scheduler_.now().toMSecsSinceEpoch());
  if (!offer) return;
  TunnelConfig::TimeMap dismissed = c.bypassOfferDismissed.value_or(TunnelConfig::TimeMap{});
  dismissed.insert(offer->country(), scheduler_.now().toMSecsSinceEpoch());
  c.bypassOfferDismissed = dismissed;
  store(c);
}

void BypassActions::addBypassBase(const QVariant& country) {
  if (country.typeId() != QMetaType::QString) return;
  TunnelConfig c = prefs_.config();
  if (!c.bypassBaseLists) return;
  for (const BypassBaseList& b : *c.bypassBaseLists) {
    if (b.country != country.toString()) continue;
    c.addBypassBase(b);
    store(c);
    AccessHooks::reconnectIfRunning();
    return;
  }
}

void BypassActions::selectBypassProfile(const QVariant& item) {
  const QString name = item.toString();
  TunnelConfig c = prefs_.config();
  if (name == c.activeBypassProfile.value_or(QString())) return;
  if (!name.isEmpty() && c.bypassProfiles && c.bypassProfiles->contains(name)) {
    c.activeBypassProfile = name;
    c.setBypassDomainsList(c.bypassProfiles->value(name));
  } else {
    c.activeBypassProfile.reset();
  }
  store(c);
  if (!name.isEmpty()) AccessHooks::reconnectIfRunning();
}

void BypassActions::addDirect(const QStringList& hosts) {
  if (hosts.isEmpty()) return;
  TunnelConfig c = prefs_.config();
  QStringList list = c.bypassDomainsList();
  for (const QString& h : hosts)
    if (!list.contains(h)) list << h;
  c.setBypassDomainsList(list);
  store(c);
  AppLog::appendToLogFile(QStringLiteral("bypass: added %1 direct").arg(hosts.size()));
  AccessHooks::reconnectIfRunning();
}

void BypassActions::bypassAdviceSay(const QString& text) {
  runAlert({L("Suggest what to bypass…"), text, {L("OK")}});
}

void BypassActions::bypassCheckSay(const QString& text, const QString& title) {
  runAlert({title.isEmpty() ? L("Check a site that will not open…") : title, text, {L("OK")}});
}

bool BypassActions::agreeToChecks(bool offerSkip) {
  if (prefs_.config().bypassCheckAgreed.value_or(false)) return true;
  const int answer = runAlert(
      {L("Check a site that will not open…"),
       L("To check, the app opens the site's front page twice — through the VPN and directly — "
         "and compares. Directly, the site sees your own address, as when you open it without "
         "the VPN. Only the sites you name, or ones that kept failing through the VPN, are "
         "checked."),
       {L("Check"), offerSkip ? L("Do not check") : L("Cancel")}});
  if (answer != 0) return false;
  TunnelConfig c = prefs_.config();
  c.bypassCheckAgreed = true;
  store(c);
  return true;
}

QCoro::Task<void> BypassActions::waitMs(qint64 ms) {
  auto* waker = new SchedulerWaker;
  QPointer<SchedulerWaker> guard(waker);
  scheduler_.after(ms, [guard] {
    if (guard) emit guard->fired();
  });
  co_await qCoro(waker, &SchedulerWaker::fired);
  waker->deleteLater();
}
