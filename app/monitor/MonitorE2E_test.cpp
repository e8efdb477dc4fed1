// The poller against a real nv-client in SOCKS mode on nv-testserver: while curl downloads a
// file through the SOCKS proxy at a limited rate, the published rate and the two-minute
// history follow the transfer; /status and /usage answers decode. Then the session's usage is
// stored at disconnect and read again after a restart (a new preferences object on the same
// file), with the sites fed by a stand-in of the client's API, since the client only counts
// sites in TUN mode. The same against the real client in TUN mode, with a restart of the
// program, is netns_monitor_usage_e2e (MonitorUsageDriver.cpp).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>

#include "app/core/Preferences.h"
#include "app/core/Scheduler.h"
#include "app/monitor/BandwidthPoller.h"
#include "app/monitor/HttpFixture.h"
#include "app/monitor/TunnelFacts.h"
#include "app/testing/LoopbackPort.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"

namespace {

QString randomHex(int bytes) {
  QByteArray b(bytes, 0);
  for (char& c : b) c = static_cast<char>(QRandomGenerator::global()->generate());
  return QString::fromLatin1(b.toHex());
}

class Proc {
 public:
  explicit Proc(QProcess::ProcessChannelMode mode = QProcess::SeparateChannels) {
    p.setProcessChannelMode(mode);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& k : env.keys()) {
      if (k.contains("proxy", Qt::CaseInsensitive)) env.remove(k);
    }
    p.setProcessEnvironment(env);
  }
  ~Proc() {
    if (p.state() != QProcess::NotRunning) {
      p.terminate();
      if (!p.waitForFinished(10000)) p.kill();
      p.waitForFinished(5000);
    }
  }
  // The first match of rx in the standard error lines so far or to come.
  std::optional<QRegularExpressionMatch> waitErr(const QRegularExpression& rx, int ms = 30000) {
    QDeadlineTimer deadline(ms);
    for (;;) {
      while (p.canReadLine()) {
        const QString line = QString::fromUtf8(p.readLine()).trimmed();
        lines << line;
      }
      for (const QString& l : lines) {
        QRegularExpressionMatch m = rx.match(l);
        if (m.hasMatch()) return m;
      }
      if (deadline.hasExpired() || p.state() == QProcess::NotRunning) return std::nullopt;
      p.waitForReadyRead(200);
    }
  }
  QProcess p;
  QStringList lines;
};

TEST(MonitorE2E, RatesFollowADownloadThroughTheRealClient) {
  const QString key = randomHex(32), token = "e2e-" + randomHex(8);
  Proc server;
  server.p.start(NV_TESTSERVER_PATH, {"-key", key, "-token", token, "-listen", "127.0.0.1:0"});
  ASSERT_TRUE(server.p.waitForStarted());
  ASSERT_TRUE(server.p.waitForReadyRead(30000));
  const QList<QByteArray> words = server.p.readLine().trimmed().split(' ');
  ASSERT_GE(words.size(), 3);
  const QString serverAddr = QString::fromLatin1(words[2]);

  const QString socks = QStringLiteral("127.0.0.1:%1").arg(freeLoopbackPort());
  Proc client;
  client.p.setReadChannel(QProcess::StandardError);
  client.p.start(NV_CLIENT_PATH, {"-mode", "socks", "-server", serverAddr, "-key", key, "-token",
                                  token, "-socks", socks});
  auto stats = client.waitErr(QRegularExpression(R"(stats: listening on 127\.0\.0\.1:(\d+)$)"));
  ASSERT_TRUE(stats) << client.lines.join('\n').toStdString();
  ASSERT_TRUE(client.waitErr(QRegularExpression(R"(norvane-tunnel SOCKS5 \[)")));

  // A file of 10 MiB from a loopback source that sends 1 MiB/s, fetched through the proxy:
  // about 10 s. The source sets the pace, so no buffer between it and curl runs ahead.
  HttpFixture web;
  web.set("/big.bin", {200, QByteArray(10 << 20, 'x'), 1 << 20});

  TempHome home;
  Preferences prefs(home.file("prefs.json"));
  TunnelFacts tunnel;
  QtScheduler scheduler;
  BandwidthPoller poller(tunnel, scheduler, prefs);
  tunnel.setStatsPort(stats->captured(1).toInt());
  tunnel.setState(TunnelFacts::State::connected);
  poller.start();
  ASSERT_TRUE(waitUntil([&] { return poller.status().has_value(); }));
  EXPECT_EQ(poller.status()->state, "connecting");  // SOCKS mode: the session loop never runs

  QProcess curl;
  curl.start("curl", {"-sS", "-o", "/dev/null", "--max-time", "60", "--socks5-hostname", socks,
                      "-w", "%{speed_download}", web.base() + "/big.bin"});
  ASSERT_TRUE(curl.waitForStarted());
  QList<double> during;
  ASSERT_TRUE(waitUntil(
      [&] {
        if (curl.state() == QProcess::Running && poller.currentIn() > 0 &&
            (during.isEmpty() || during.last() != poller.currentIn()))
          during << poller.currentIn();
        return curl.state() == QProcess::NotRunning;
      },
      60000));
  ASSERT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
  const double curlRate = curl.readAllStandardOutput().toDouble();
  ASSERT_GT(curlRate, 0);

  // Samples inside the transfer (the first and last may cover part of it only).
  QStringList hist;
  for (double v : poller.inHistory()) hist << QString::number(v, 'f', 0);
  ASSERT_GE(during.size(), 3) << "too few samples during the download; curl " << curlRate
                              << " history " << hist.join(' ').toStdString();
  std::sort(during.begin(), during.end());
  const double median = during[during.size() / 2];
  EXPECT_GT(median, curlRate * 0.6) << "median " << median << " curl " << curlRate;
  EXPECT_LT(median, curlRate * 1.6) << "median " << median << " curl " << curlRate;
  // The history holds the samples, newest last, and stays 60 long.
  EXPECT_EQ(poller.inHistory().size(), 60);
  const double peak = *std::max_element(poller.inHistory().begin(), poller.inHistory().end());
  EXPECT_GT(peak, curlRate * 0.6);
  EXPECT_LT(peak, curlRate * 2.5);
  // The requests of the download went out too, a little.
  const double outPeak = *std::max_element(poller.outHistory().begin(), poller.outHistory().end());
  EXPECT_GT(outPeak, 0);
  EXPECT_LT(outPeak, peak);

  // The client's /usage answered and decoded: SOCKS mode counts no sites, so nothing is
  // stored at the disconnect.
  poller.stop(true);
  EXPECT_TRUE(UsageHistory::load(prefs).isEmpty());
}

TEST(MonitorE2E, SessionsAreStoredAtDisconnectAndSurviveARestart) {
  TempHome home;
  const QString path = home.file("prefs.json");
  HttpFixture api;
  api.set("/status", {200, R"({"state":"connected","server":"s:8446","reconnects":0})"});
  api.set("/bandwidth", {200, R"({"bytesIn":100,"bytesOut":10})"});
  {
    Preferences prefs(path);
    for (int i = 0; i < 30; ++i)
      UsageHistory::push({UsageSite{"old.test", 1, 1, i, {}, {}}}, {}, prefs, i);
    TunnelFacts tunnel;
    QtScheduler scheduler;
    BandwidthPoller poller(tunnel, scheduler, prefs);
    tunnel.setStatsPort(api.port());
    api.set("/usage", {200, R"({"sites":[{"host":"example.org","bytesIn":5000,"bytesOut":700,)"
                            R"("lastSeen":1772366400000,"oks":2}],"flows":[],)"
                            R"("procs":[{"name":"curl","bytesIn":5000,"bytesOut":700,)"
                            R"("lastSeen":1772366400000}]})"});
    poller.start();
    ASSERT_TRUE(waitUntil([&] { return !poller.sites().isEmpty(); }));
    poller.stop(true);
  }
  Preferences reopened(path);  // the next run of the program
  QList<UsageSessionSnap> h = UsageHistory::load(reopened);
  ASSERT_EQ(h.size(), 30);  // the oldest of the 31 dropped
  EXPECT_EQ(h.first().atMs, 1);
  EXPECT_EQ(h.last().sites,
            (QList<UsageSite>{{"example.org", 5000, 700, 1772366400000, std::nullopt, 2}}));
  EXPECT_EQ(h.last().procs[0].name, "curl");
  EXPECT_EQ(UsageHistory::mergedSites(reopened).first().host, "example.org");
}

}  // namespace
