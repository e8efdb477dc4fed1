// The two asynchronous bypass actions: asking the service for advice and checking one site.
#include <QJsonObject>
#include <QUrl>
#include <cctype>
#include <QPointer>

#include "app/bypass/BypassActions.h"
#include "app/bypass/BypassHooks.h"
#include "app/core/AppLog.h"
#include "app/core/L.h"
#include "app/core/PreferencesManager.h"
#include "app/service/AccessAPIService.h"

namespace {

// hosts is present even when empty, as in the report of a single check; country and checked are
// left out when there is nothing to put in them.
QJsonObject adviceBody(const QStringList& hosts, const TunnelConfig& c, const QJsonArray& checked) {
  QJsonObject body{{QStringLiteral("hosts"), QJsonArray::fromStringList(hosts)}};
  if (c.bypassCountry && !c.bypassCountry->isEmpty())
    body.insert(QStringLiteral("country"), *c.bypassCountry);
  if (!checked.isEmpty()) body.insert(QStringLiteral("checked"), checked);
  return body;
}

const QString kAdvicePath = QStringLiteral("/access/bypass-advice");

// Started without being awaited, so it takes the configuration and body by value and touches no
// member: both live in the coroutine's own frame until the request ends.
QCoro::Task<void> reportCheck(TunnelConfig c, QJsonObject body) {
  co_await AccessAPIService::request(c.effectiveAuthURL(), kAdvicePath, "POST", c.token.trimmed(),
                                     body, c.tlsSkipVerify);
}

}  // namespace

// The gates come in this order: consent, account, one run at a time. Consent is stored before the
// account is looked at, so a user who agrees while signed out is not asked again.
QCoro::Task<void> BypassActions::askBypassAdvice() {
  TunnelConfig c = prefs_.config();
  if (!c.bypassAdviceAgreed.value_or(false)) {
    const int answer = runAlert(
        {L("Suggest what to bypass…"),
         L("To suggest, the app sends our server the names of the sites that went through the "
           "VPN this week — in effect your browsing history, though without addresses, amounts "
           "or times — and the country you are in. A model on our own server reads them; "
           "nothing goes to anyone else."),
         {L("Send"), L("Cancel")}});
    if (answer != 0) co_return;
    // Read again because settings may have changed while the alert was open; storing the older
    // copy would undo that change.
    c = prefs_.config();
    c.bypassAdviceAgreed = true;
    store(c);
  }
  if (!c.hasAccount()) {
    bypassAdviceSay(L("The advisor is not available right now. Try again later."));
    co_return;
  }
  // A run can pause for minutes between requests. This flag keeps a second press from starting a
  // parallel run.
  if (adviceRunning_) {
    bypassAdviceSay(L("Asking…"));
    co_return;
  }
  adviceRunning_ = true;
  co_await adviceRun(c);
  adviceRunning_ = false;
  emit adviceFinished();
}

// Collects the live sites, checks the suspects if allowed, then asks the service until it has
// tips, has nothing pending, fails or the deadline passes. Each of these endings goes through
// showBypassAdvice.
QCoro::Task<void> BypassActions::adviceRun(TunnelConfig copy) {
  // Turns null when the object is destroyed. It must be tested after each co_await here, before a
  // member is touched.
  QPointer<BypassActions> self(this);
  const QString token = copy.token.trimmed();
  const QStringList bypass = copy.bypassDomainsList();
  const QList<UsageSite> live = co_await BypassAdvisor::liveSites();
  if (!self) co_return;
  QStringList suspects = BypassCheck::suspects(live, bypass);
  // Refusing the check drops the suspects but not the run: the service can still be asked about
  // the hosts.
  if (!suspects.isEmpty() && !agreeToChecks(true)) suspects.clear();
  const QStringList hosts = BypassAdvisor::hosts(BypassAdvisor::recentSites(live), bypass);
  if (hosts.isEmpty() && suspects.isEmpty()) {
    // In SOCKS mode the client keeps no list of sites: no list is not no traffic.
    bypassAdviceSay(copy.mode == QLatin1String("socks")
                        ? L("Per-site usage is kept in TUN mode only, so in SOCKS mode there is "
                            "nothing to suggest from. Switch to TUN mode in Settings, use it for a "
                            "while and ask again.")
                        : L("No sites have gone through the VPN yet. Use it for a while and ask "
                            "again."));
    co_return;
  }
  QList<BypassCheck::Result> results;
  if (!suspects.isEmpty()) {
    BypassCheck::Outcome r = co_await BypassCheck::run(suspects);
    if (!self) co_return;
    if (r)
      results = r.value();
    else
      AppLog::appendToLogFile(QStringLiteral("bypass check: ") + r.error().message);
  }
  QJsonArray checked = BypassCheck::report(results);
  // Fixed before the first request, so time spent on requests counts too. With a pause of 20 s and
  // a limit of 180 s there are at most ten requests, at 0, 20 and so on up to 180, where the time
  // is no longer below the deadline.
  const qint64 deadline = scheduler_.elapsedMs() + kAdviceDeadlineMs;
  bool announced = false;
  for (;;) {
    AccessResult<QJsonValue> r = co_await AccessAPIService::request(
        copy.effectiveAuthURL(), kAdvicePath, "POST", token,
        adviceBody(hosts, copy, checked), copy.tlsSkipVerify);
    if (!self) co_return;
    // nullopt tells showBypassAdvice that the service failed; results still go along, so sites the
    // check found can be offered without it.
    if (!r) {
      AppLog::appendToLogFile(QStringLiteral("bypass advice: ") + r.error().errorDescription());
      showBypassAdvice(std::nullopt, results);
      co_return;
    }
    // Parsed against the list as it is now, not as in copy, since the user may have changed it
    // during a pause.
    const BypassAdvisor::Answer answer =
        BypassAdvisor::parse(r.value().toObject(), prefs_.config().bypassDomainsList());
    // Tips end the wait even if sites are still pending: one tip with pending 1 is shown at once,
    // while no tips with pending 2 means another round.
    if (answer.tips.isEmpty() && answer.pending > 0 && scheduler_.elapsedMs() < deadline) {
      if (!announced)
        bypassAdviceSay(L("The model is looking at %d sites — what it finds will show here in a "
                          "few minutes.",
                          answer.pending));
      co_await waitMs(kAdviceAgainMs);
      if (!self) co_return;
      announced = true;
      // The findings travel with the first request alone; repeats carry just the hosts and the
      // country.
      checked = QJsonArray();
      continue;
    }
    showBypassAdvice(answer, results);
    co_return;
  }
}

void BypassActions::showBypassAdvice(const std::optional<BypassAdvisor::Answer>& answer,
                                     const QList<BypassCheck::Result>& checks) {
  // Check findings go in first, and the first entry for a domain wins below. If bank.ru comes from
  // both sides, it is listed once, with the check's reason and not the service's.
  QList<BypassAdvisor::Tip> tips;
  for (const BypassCheck::Result& r : checks)
    if (r.verdict == BypassCheck::Verdict::direct)
      tips << BypassAdvisor::Tip{r.host, L("checked: does not open through the VPN")};
  QString note;
  if (!answer) {
    if (tips.isEmpty()) {
      bypassAdviceSay(L("The advisor is not available right now. Try again later."));
      return;
    }
  } else {
    if (answer->pending >= 1)
      note = L("%d more sites are still being looked at — ask again in a few minutes.",
               answer->pending);
    tips += answer->tips;
  }
  QList<BypassAdvisor::Tip> unique;
  QSet<QString> seen;
  for (const BypassAdvisor::Tip& t : tips)
    if (!seen.contains(t.domain)) {
      seen.insert(t.domain);
      unique << t;
    }
  if (unique.isEmpty()) {
    QString text = L("Nothing to add: what went through the VPN can stay in it.");
    if (!note.isEmpty()) text += QStringLiteral("\n\n") + note;
    bypassAdviceSay(text);
    return;
  }
  const QString country = answer ? answer->country : QString();
  Alert alert{country.isEmpty() ? L("Go direct")
                                : L("Direct in %@", BypassOffer::countryName(country)),
              note,
              {L("Add"), L("Cancel")}};
  // The name carries the domain behind a prefix, and the mid(4) below relies on its four
  // characters: tip:shop.ru gives shop.ru.
  for (const BypassAdvisor::Tip& t : unique)
    alert.choices << Alert::Choice{QStringLiteral("tip:") + t.domain,
                                   t.reason.isEmpty() ? t.domain
                                                      : t.domain + QStringLiteral(" — ") + t.reason};
  // runAlert leaves the user's ticks in this alert object, so the choices are read after it
  // returns.
  if (runAlert(alert) != 0) return;
  QStringList chosen;
  for (const QString& name : alert.checkedChoices()) chosen << name.mid(4);
  addDirect(chosen);
}

namespace {
// A name the check can open: dot-separated labels of letters, digits and hyphens once in their
// ASCII form, none empty or edged with a hyphen, the last not all digits.
bool siteName(const QString& host) {
  const QByteArray ace = QUrl::toAce(host);
  if (ace.isEmpty() || ace.size() > 253 || !ace.contains('.')) return false;
  const QList<QByteArray> labels = ace.split('.');
  for (const QByteArray& l : labels) {
    if (l.isEmpty() || l.size() > 63 || l.startsWith('-') || l.endsWith('-')) return false;
    // The cast matters: isalnum and isdigit are undefined for negative char values.
    for (char ch : l)
      if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-')) return false;
  }
  bool digits = true;
  for (char ch : labels.last()) digits = digits && std::isdigit(static_cast<unsigned char>(ch));
  return !digits;
}
}  // namespace

QCoro::Task<void> BypassActions::askCheckSite() {
  if (!TunnelStatus::shared().connected()) {
    bypassCheckSay(L("Connect the VPN first: the check compares the site through it and directly."));
    co_return;
  }
  if (!agreeToChecks(false)) co_return;
  // Until what is typed names a site, the question comes back with the text kept and says why.
  QString typed, host, why;
  // Ends by Cancel or with a valid host. Each refused entry sets why, which replaces the
  // question's text in the next round.
  for (;;) {
    Alert alert{L("Check a site that will not open…"),
                why.isEmpty() ? L("Which site does not open? For example: ") + kExampleSite : why,
                {L("Check"), L("Cancel")}};
    alert.field = typed;
    alert.fieldName = QStringLiteral("site");
    alert.fieldPlaceholder = kExampleSite;
    const int pressed = runAlert(alert);
    typed = alert.field.value_or(QString());
    if (pressed != 0) co_return;
    host = TunnelConfig::bypassHost(typed);
    if (siteName(host)) break;
    why = L("“%@” is not a site address. Type one like %@.", typed.trimmed(), kExampleSite);
  }
  // Tested on the host, not on the typed text: api.covered.example is covered by covered.example,
  // and no request is made.
  if (BypassAdvisor::covered(host, prefs_.config().bypassDomainsList())) {
    bypassCheckSay(L("%@ already goes direct, past the VPN.", host));
    co_return;
  }
  co_await checkRun(host);
  emit checkFinished();
}

QCoro::Task<void> BypassActions::checkRun(QString host) {
  QPointer<BypassActions> self(this);
  QStringList one;
  one << host;
  BypassCheck::Outcome r = co_await BypassCheck::run(one);
  if (!self) co_return;
  if (!r) {
    showCheckResult(host, std::nullopt);
    co_return;
  }
  // Stays empty if the client returned no result, and is then shown like a failed check.
  std::optional<BypassCheck::Result> first;
  if (!r.value().isEmpty()) first = r.value().first();
  const TunnelConfig c = prefs_.config();
  // Reporting needs the advice consent, which is the one about sending site names to the server;
  // agreeing to checks is not enough.
  if (first && c.bypassAdviceAgreed.value_or(false) && c.hasAccount()) {
    // Reported on the side; its answer and failure do not matter here.
    QList<BypassCheck::Result> found;
    found << *first;
    reportCheck(c, adviceBody(QStringList(), c, BypassCheck::report(found)));
  }
  showCheckResult(host, first);
}

// direct and unknown break out of the switch to the offer at the end; the other verdicts show a
// notice and return, with nothing to add to the list.
void BypassActions::showCheckResult(const QString& host,
                                    const std::optional<BypassCheck::Result>& r) {
  using V = BypassCheck::Verdict;
  if (!r) {
    bypassCheckSay(L("The check did not work. Try again in a moment."), host);
    return;
  }
  QString text;
  switch (r->verdict) {
    case V::direct:
      text = L("%@ does not open through the VPN (%@), but opens directly. Let it go past the VPN?",
               host, r->why.isEmpty() ? QStringLiteral("—") : r->why);
      break;
    case V::unknown:
      text = L("%@ lets in only a real browser: through the VPN and directly alike it first checks "
               "that you are not a robot, so the check cannot tell whether the VPN is in the way. "
               "If in your browser it does not open through the VPN but opens without it, let it "
               "go direct.",
               host);
      break;
    case V::vpn:
      return bypassCheckSay(
          L("%@ opens only through the VPN: directly it is unreachable from here. Keep it in the "
            "VPN.",
            host),
          host);
    case V::both:
      return bypassCheckSay(
          L("%@ answers the same through the VPN and directly, so the VPN is not what stops it. If "
            "a page or a login still fails, the site itself may be refusing your connection.",
            host),
          host);
    case V::neither:
      return bypassCheckSay(
          L("%@ did not open either way. The site may be down, or it refuses your own address too "
            "— the VPN cannot help with that.",
            host),
          host);
  }
  if (runAlert({host, text, {L("Let it go direct"), L("Cancel")}}) == 0) addDirect({host});
}
