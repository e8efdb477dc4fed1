/*
 * Carries out the bypass choices made in the status menu by changing the stored tunnel
 * configuration. Each change follows one path: copy the current configuration, edit the copy,
 * store it whole, and, where the tunnel should pick the change up, ask for a reconnect. The store
 * comes before the reconnect, so the new settings are in place when it is requested. The rest puts
 * messages and the consent question through the alert seam and lets coroutines wait on the
 * scheduler, so tests can supply both answers and time.
 */
#include "app/bypass/BypassActions.h"

#include <qcoro/qcorosignal.h>

#include <QDateTime>
#include <QPointer>

#include "app/bypass/BypassHooks.h"
#include "app/core/AppLog.h"
#include "app/core/L.h"
#include "app/core/PreferencesManager.h"
#include "app/windows/AccessHooks.h"


// Null arguments select the shared instances. Either way only references are kept, so objects
// passed in must outlive this one.
BypassActions::BypassActions(PreferencesManager* prefs, Scheduler* scheduler, QObject* parent)
    : QObject(parent),
      prefs_(prefs ? *prefs : PreferencesManager::shared()),
      scheduler_(scheduler ? *scheduler : QtScheduler::shared()) {}

void BypassActions::store(const TunnelConfig& c) { prefs_.setConfig(c); }

void BypassActions::acceptBypassOffer() {
  TunnelConfig c = prefs_.config();
  // The offer is worked out afresh from the current configuration and time, so a click on a menu
  // item whose offer has since lapsed changes nothing.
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
  // Other countries keep their times; a second dismissal for the same country overwrites the first
  // with the current time.
  TunnelConfig::TimeMap dismissed = c.bypassOfferDismissed.value_or(TunnelConfig::TimeMap{});
  dismissed.insert(offer->country(), scheduler_.now().toMSecsSinceEpoch());
  c.bypassOfferDismissed = dismissed;
  store(c);
}

// Takes the first list whose country matches exactly, letter case included. Without a match
// nothing is stored and no reconnect is asked for.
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
  // An empty name means no profile, so choosing it while none is active ends here, as does
  // choosing the active one again.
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
  // Existing entries keep their order and new hosts follow. The check runs against the growing
  // list, so [a.com] plus a.com, b.com, b.com gives [a.com, b.com].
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

// Consent is asked for until it is given, then remembered. Any answer but the first button,
// including -1 for none, is a refusal and is not stored, so the next check asks again.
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
  // Read after the alert closes, because the configuration may have changed while it was open and
  // storing an earlier copy would undo that.
  TunnelConfig c = prefs_.config();
  c.bypassCheckAgreed = true;
  store(c);
  return true;
}

// Turns a scheduler callback into a signal the coroutine can await. The callback must not run
// inside after() itself, since a signal emitted before the co_await would be missed. The waker is
// released with deleteLater because the coroutine may resume while fired is still being emitted.
QCoro::Task<void> BypassActions::waitMs(qint64 ms) {
  auto* waker = new SchedulerWaker;
  QPointer<SchedulerWaker> guard(waker);
  scheduler_.after(ms, [guard] {
    if (guard) emit guard->fired();
  });
  co_await qCoro(waker, &SchedulerWaker::fired);
  waker->deleteLater();
}
