// The traffic monitor against a real client in TUN mode, run by the end-to-end script inside
// the client's network namespace with NV_APP_HOME pointing at a folder the script keeps.
//
//   monitor_usage_driver session PORT URL HOST BYTES RATE
//     The history already holds 30 sessions (seeded here). The poller reads the client's API
//     on PORT while curl fetches URL (BYTES long, served by HOST) at about RATE bytes/s; the
//     rates follow the transfer, HOST reaches the usage list, the talkers and the health line;
//     then the tunnel goes down and the session is stored.
//   monitor_usage_driver restart HOST BYTES
//     The next run of the program: the stored history holds the session, the oldest one is gone.
//
// Prints "FAIL: ..." per failed check and a few "ok:" lines; exit status 1 on any failure.
#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <algorithm>
#include <cstdio>

#include "app/core/Preferences.h"
#include "app/core/Scheduler.h"
#include "app/monitor/BandwidthPanelModel.h"
#include "app/monitor/BandwidthPoller.h"
#include "app/monitor/HttpFixture.h"
#include "app/monitor/SessionStatus.h"
#include "app/monitor/TunnelFacts.h"
#include "app/monitor/Usage.h"

namespace {

int failures = 0;

void say(const QString& line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
}

void expect(bool ok, const QString& what) {
  if (ok) return;
  ++failures;
  say("FAIL: " + what);
}

const UsageSite* findSite(const QList<UsageSite>& sites, const QString& host) {
  for (const UsageSite& s : sites)
    if (s.host == host) return &s;
  return nullptr;
}

bool hasRow(const QList<UsageRow>& rows, const QString& host) {
  return std::any_of(rows.begin(), rows.end(), [&](const UsageRow& r) { return r.id == host; });
}

QString joined(const QList<double>& values) {
  QStringList out;
  for (double v : values) out << QString::number(v, 'f', 0);
  return out.join(' ');
}

constexpr int kSeeded = UsageHistory::kMaxSessions;
QString seededHost(int i) { return QStringLiteral("old-%1.test").arg(i); }

int session(int port, const QString& url, const QString& host, qint64 bytes, qint64 rate) {
  Preferences& prefs = Preferences::standard();
  for (int i = 1; i <= kSeeded; ++i)
    UsageHistory::push({UsageSite{seededHost(i), 10, 1, i, {}, {}}}, {}, prefs, i);

  TunnelFacts tunnel;
  QtScheduler scheduler;
  BandwidthPoller poller(tunnel, scheduler, prefs);
  tunnel.setStatsPort(port);
  tunnel.setState(TunnelFacts::State::connected);
  poller.start();

  expect(waitUntil([&] { return poller.status().has_value(); }), "no /status answer");
  if (poller.status()) {
    expect(poller.status()->state == "connected", "state " + poller.status()->state);
    const std::optional<QString> line =
        SessionHealthLine::text(poller.status(), QDateTime::currentDateTimeUtc());
    expect(line && line->startsWith("Up "), "health line " + line.value_or("(none)"));
    say("ok: health line " + line.value_or(""));
  }

  QProcess curl;
  curl.start("curl", {"-sSk", "-o", "/dev/null", "--max-time", "90", "--limit-rate",
                      QString::number(rate), "-w", "%{speed_download}", url});
  expect(curl.waitForStarted(), "curl did not start");
  // Every distinct rate the poller published while curl ran, and whether the process and the
  // site showed up in the session's lists meanwhile.
  QList<double> during;
  bool sawProc = false, sawSite = false;
  waitUntil(
      [&] {
        if (curl.state() == QProcess::Running && poller.currentIn() > 0 &&
            (during.isEmpty() || during.last() != poller.currentIn()))
          during << poller.currentIn();
        for (const UsageProc& p : poller.procs()) sawProc |= p.name == "curl";
        sawSite |= findSite(poller.sites(), host) != nullptr;
        return curl.state() == QProcess::NotRunning;
      },
      120000);
  expect(curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0,
         "curl: " + QString::fromUtf8(curl.readAllStandardError()));
  const double curlRate = curl.readAllStandardOutput().toDouble();
  expect(curlRate > 0, "curl reported no rate");

  // The first and the last sample may cover part of the transfer only: the median of those
  // taken while curl ran is the steady rate. Whole IP packets are counted (headers, TLS).
  std::sort(during.begin(), during.end());
  expect(during.size() >= 3, QStringLiteral("%1 samples during the download; history %2")
                                 .arg(during.size())
                                 .arg(joined(poller.inHistory())));
  if (!during.isEmpty()) {
    const double median = during[during.size() / 2];
    expect(median > curlRate * 0.6 && median < curlRate * 1.6,
           QStringLiteral("median received rate %1 against curl's %2").arg(median).arg(curlRate));
    say(QStringLiteral("ok: received rate %1 B/s while curl measured %2 B/s")
            .arg(median, 0, 'f', 0)
            .arg(curlRate, 0, 'f', 0));
  }
  expect(poller.inHistory().size() == BandwidthPoller::kSamples, "history length");
  const double outPeak = *std::max_element(poller.outHistory().begin(), poller.outHistory().end());
  const double inPeak = *std::max_element(poller.inHistory().begin(), poller.inHistory().end());
  expect(outPeak > 0 && outPeak < inPeak,
         QStringLiteral("sent peak %1 against received peak %2").arg(outPeak).arg(inPeak));

  // The whole download reaches the site's count with the next /usage answer.
  const bool counted = waitUntil([&] {
    const UsageSite* s = findSite(poller.sites(), host);
    return s && s->bytesIn >= bytes;
  });
  const UsageSite* site = findSite(poller.sites(), host);
  expect(sawSite && counted,
         host + (site ? QStringLiteral(" counted %1 bytes in").arg(site->bytesIn)
                      : QStringLiteral(" not in the session's sites")));
  expect(sawProc, "curl never showed in the session's processes");
  const bool talked = std::any_of(poller.talkersHistory().begin(), poller.talkersHistory().end(),
                                  [&](const QStringList& t) { return t.contains(host); });
  expect(talked, host + " is no sample's talker");
  const QList<UsageRow> rows = BandwidthPanel::usageRows(
      BandwidthPanel::Range::session, std::nullopt, poller.sites(), poller.talkersHistory(), {});
  expect(hasRow(rows, host), host + " is not in the session's usage list");
  if (site)
    say(QStringLiteral("ok: %1 in the usage list with %2 bytes in, %3 out")
            .arg(host)
            .arg(site->bytesIn)
            .arg(site->bytesOut));

  // The tunnel goes down: the menu stops the poller with persist.
  const QList<UsageSite> shown = poller.sites();
  tunnel.setState(TunnelFacts::State::disconnected);
  poller.stop(true);
  const QList<UsageSessionSnap> h = UsageHistory::load(prefs);
  expect(!h.isEmpty() && h.last().sites == shown, "the session's sites were not stored");
  say(QStringLiteral("ok: %1 sessions stored").arg(h.size()));
  return failures ? 1 : 0;
}

int restart(const QString& host, qint64 bytes) {
  const QList<UsageSessionSnap> h = UsageHistory::load(Preferences::standard());
  expect(h.size() == UsageHistory::kMaxSessions, QStringLiteral("%1 sessions").arg(h.size()));
  if (h.isEmpty()) return 1;
  // The first seeded session was dropped for the new one.
  expect(h.first().sites.value(0).host == seededHost(2),
         "oldest stored: " + h.first().sites.value(0).host);
  const UsageSite* site = findSite(h.last().sites, host);
  expect(site && site->bytesIn >= bytes && site->bytesOut > 0, host + " not in the last session");
  const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
  expect(h.last().atMs > nowMs - 600000 && h.last().atMs <= nowMs,
         QStringLiteral("stored at %1, now %2").arg(h.last().atMs).arg(nowMs));

  // The history range of the panel lists it first: the busiest of all sessions.
  const QList<UsageSite> merged = UsageHistory::mergedSites(Preferences::standard());
  const QList<UsageRow> rows =
      BandwidthPanel::usageRows(BandwidthPanel::Range::history, std::nullopt, {}, {}, merged);
  expect(!rows.isEmpty() && rows.first().id == host,
         "history list starts with " + (rows.isEmpty() ? QString("nothing") : rows.first().id));
  expect(rows.size() >= kSeeded, QStringLiteral("%1 history rows").arg(rows.size()));
  say(QStringLiteral("ok: after the restart %1 sessions, the newest with %2")
          .arg(h.size())
          .arg(host));
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList a = app.arguments();
  if (a.size() == 7 && a[1] == "session")
    return session(a[2].toInt(), a[3], a[4], a[5].toLongLong(), a[6].toLongLong());
  if (a.size() == 4 && a[1] == "restart") return restart(a[2], a[3].toLongLong());
  std::fprintf(stderr,
               "usage: %s session PORT URL HOST BYTES RATE | restart HOST BYTES\n"
               "(NV_APP_HOME names the application's folder)\n",
               argv[0]);
  return 2;
}
