// The application's side of the site check against a real client: drives the status menu's
// "Check a site that will not open…" and BypassCheck::run against the client's loopback API on
// PORT, answering the alerts as a user would, and checks what the user is told and what is
// stored. Run by the end-to-end script inside the client's network namespace.
//
// Usage: bypass_check_driver PORT DIR DIRECT_HOST VPN_HOST
//   DIRECT_HOST opens only past the tunnel, VPN_HOST only through it; DIR holds the preferences.
// Prints "FAIL: ..." per failed check, "reconnect requested" when the reconnect hook is called,
// and last "bypass: " with the stored bypass list joined by ",". Exit status 1 on any failure.
#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <cstdio>
#include <functional>

#include "app/bypass/BypassActions.h"
#include "app/bypass/BypassHooks.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/core/SecretStore.h"
#include "app/windows/AccessHooks.h"

namespace {

int failures = 0;

void expect(bool ok, const QString& what) {
  if (ok) return;
  ++failures;
  std::printf("FAIL: %s\n", qPrintable(what));
  std::fflush(stdout);
}

void say(const QString& line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
}

// The alerts shown, each answered by the next scripted press (typing into the field first).
struct User {
  struct Press {
    int button;
    QString type;
  };
  QList<BypassActions::Alert> seen;
  QList<Press> presses;
  int answer(BypassActions::Alert& a) {
    seen << a;
    if (presses.isEmpty()) return -1;
    const Press p = presses.takeFirst();
    if (a.field) a.field = p.type;
    return p.button;
  }
};

void checkRun(const QString& directHost, const QString& vpnHost) {
  const auto out = QCoro::waitFor(BypassCheck::run({directHost, vpnHost}));
  if (!out) {
    expect(false, "BypassCheck::run failed: " + out.error().message);
    return;
  }
  const QList<BypassCheck::Result>& r = out.value();
  expect(r.size() == 2, QStringLiteral("run gave %1 results").arg(r.size()));
  if (r.size() != 2) return;
  expect(r[0].host == directHost && r[0].verdict == BypassCheck::Verdict::direct,
         "run: " + r[0].host + " is " + BypassCheck::rawText(r[0].verdict));
  // The tunnel side of a site that refuses the tunnel failed, so it carries a reason.
  expect(!r[0].why.isEmpty(), "run: no reason for " + directHost);
  expect(r[1].host == vpnHost && r[1].verdict == BypassCheck::Verdict::vpn,
         "run: " + r[1].host + " is " + BypassCheck::rawText(r[1].verdict));
  const QJsonArray checked = BypassCheck::report(r);
  expect(checked.size() == 2 && checked[0].toObject().value("verdict") == "direct" &&
             checked[1].toObject().value("domain") == vpnHost,
         "report of the two results");
}

int drive(int port, const QString& dir, const QString& directHost, const QString& vpnHost) {
  Preferences prefs(QDir(dir).filePath("prefs.json"));
  FileSecretStore secrets(QDir(dir).filePath("secrets.json"));
  PreferencesManager pm(prefs, secrets);
  TunnelConfig c = pm.config();
  c.bypassDomains = QStringList{"direct.test"};
  pm.setConfig(c);

  int reconnects = 0;
  AccessHooks::setReconnect([&] {
    ++reconnects;
    say("reconnect requested");
  });
  User user;
  BypassActions::setAlertRunner([&](BypassActions::Alert& a) { return user.answer(a); });
  TunnelStatus::shared().setConnected(true);
  TunnelStatus::shared().setStatsPort(port);
  BypassActions actions(&pm);

  checkRun(directHost, vpnHost);

  // The site that opens only through the tunnel: consent, the name typed as a link, "OK".
  user.presses = {{0, {}}, {0, "https://" + vpnHost.toUpper() + "/login"}, {0, {}}};
  QCoro::waitFor(actions.askCheckSite());
  expect(user.seen.size() == 3,
         QStringLiteral("%1 alerts for %2").arg(user.seen.size()).arg(vpnHost));
  if (!user.seen.isEmpty()) {
    const auto& last = user.seen.last();
    say("told: " + last.text);
    expect(last.title == vpnHost, "title " + last.title);
    expect(last.text == vpnHost +
                            " opens only through the VPN: directly it is unreachable from "
                            "here. Keep it in the VPN.",
           "told: " + last.text);
  }
  expect(pm.config().bypassCheckAgreed.value_or(false), "the check consent was not stored");
  expect(reconnects == 0, "reconnected after a vpn verdict");

  // The site that refuses the tunnel: no consent asked again; "Let it go direct".
  user.seen.clear();
  user.presses = {{0, directHost}, {0, {}}};
  QCoro::waitFor(actions.askCheckSite());
  expect(user.seen.size() == 2,
         QStringLiteral("%1 alerts for %2").arg(user.seen.size()).arg(directHost));
  if (!user.seen.isEmpty()) {
    const auto& last = user.seen.last();
    say("told: " + last.text);
    const QString head = directHost + " does not open through the VPN (";
    const QString tail = "), but opens directly. Let it go past the VPN?";
    expect(last.title == directHost, "title " + last.title);
    expect(last.text.startsWith(head) && last.text.endsWith(tail) &&
               last.text.size() > head.size() + tail.size() && !last.text.contains("(—)"),
           "told: " + last.text);
    expect(last.buttons.value(0) == "Let it go direct", "first button " + last.buttons.value(0));
  }
  expect(pm.config().bypassDomainsList() == QStringList({"direct.test", directHost}),
         "bypass list " + pm.config().bypassDomainsList().join(","));
  expect(reconnects == 1, QStringLiteral("%1 reconnects").arg(reconnects));

  // Now covered: said at once, no check.
  user.seen.clear();
  user.presses = {{0, directHost}, {0, {}}};
  QCoro::waitFor(actions.askCheckSite());
  expect(user.seen.size() == 2 &&
             user.seen.last().text == directHost + " already goes direct, past the VPN.",
         "a covered site was checked");

  // What is stored survives a reload of the preferences file.
  Preferences again(QDir(dir).filePath("prefs.json"));
  FileSecretStore secretsAgain(QDir(dir).filePath("secrets.json"));
  PreferencesManager reread(again, secretsAgain);
  say("bypass: " + reread.config().bypassDomainsList().join(","));
  BypassActions::setAlertRunner({});
  AccessHooks::setReconnect({});
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT DIR DIRECT_HOST VPN_HOST\n", argv[0]);
    return 2;
  }
  qputenv("NV_APP_HOME", argv[2]);
  qputenv("NV_APP_SECRET_STORE", "file");
  QCoreApplication app(argc, argv);
  return drive(QString(argv[1]).toInt(), argv[2], argv[3], argv[4]);
}
