// What the monitor's widget tests share: preferences in a temporary home, the tunnel facts,
// a fake clock and a poller fed with a few minutes of traffic.
#pragma once

#include <QCoreApplication>

#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/core/SecretStore.h"
#include "app/monitor/BandwidthPoller.h"
#include "app/monitor/TunnelFacts.h"
#include "app/testing/FakeScheduler.h"
#include "app/testing/TempHome.h"

// Wires a real poller and real preferences to a temporary home and a fake clock, so widget tests
// get the same data on each run. Members are built in the order declared and destroyed in reverse:
// the files need home, config needs prefs and secrets, and the poller needs the tunnel, clock and
// prefs. Tests then call the helpers they need to sign in, connect or feed traffic.
struct MonitorTestWorld {
  TempHome home;
  Preferences prefs{home.file("prefs.json")};
  FileSecretStore secrets{home.file("secrets.json")};
  PreferencesManager config{prefs, secrets};
  TunnelFacts tunnel;
  FakeScheduler clock;
  BandwidthPoller poller{tunnel, clock, prefs};

  MonitorTestWorld() {
    clock.setWallStart(QDateTime::fromString("2026-03-01T12:00:00Z", Qt::ISODate));
  }

  void signIn(const QString& token = QStringLiteral("tok")) {
    // Reads the whole config, changes one field and writes it back, so signIn and connectTun can
    // be called in either order.
    TunnelConfig c = config.config();
    c.token = token;
    config.setConfig(c);
  }

  void connectTun() {
    TunnelConfig c = config.config();
    c.server = "203.0.113.5:8446";
    c.transport = "reality";
    c.tlsEnabled = false;
    c.obfs = "none";
    config.setConfig(c);
    tunnel.setAssignedCIDR("10.7.0.2/24");
    tunnel.setGateway("10.7.0.1");
    // Set last, so whatever reacts to the connected state finds the address and gateway in place.
    tunnel.setState(TunnelFacts::State::connected);
  }

  // A download that rises and settles, with a few sites growing at each sample.
  void feedTraffic(int samples = 60) {
    poller.start();
    const QStringList hosts{"video.example.net",  "cdn.static-assets.example.com",
                            "api.example.org",    "mail.example.com",
                            "updates.example.io", "198.51.100.23"};
    quint64 in = 0, out = 0;
    QList<qint64> totals(hosts.size(), 0);
    poller.applyStatus(R"({"state":"connected","server":"203.0.113.5:8446","reconnects":2,)"
                       R"("connectedAt":"2026-03-01T09:55:00Z","probes":[{"server":"203.0.113.5",)"
                       R"("rtt_ms":41.6,"jitter_ms":2,"loss_pct":0,"ok":true}]})");
    // Runs samples + 1 times, since the counters are running totals: 61 readings have 60 steps
    // between them.
    for (int i = 0; i <= samples; ++i) {
      // The wave stays between 0.1 and 1, and sending falls as receiving rises. At i = 0 it is
      // 0.55, about 1,430,000 bytes in and 220,000 out.
      const double wave = 0.55 + 0.45 * std::sin(i / 6.0) * std::cos(i / 17.0);
      const quint64 dIn = static_cast<quint64>(wave * 2.6e6 + (i % 7) * 40000);
      const quint64 dOut = static_cast<quint64>((1.1 - wave) * 4.0e5 + (i % 5) * 9000);
      in += dIn;
      out += dOut;
      QByteArray usage = R"({"sites":[)";
      for (qsizetype h = 0; h < hosts.size(); ++h) {
        // Two of the six hosts grow at each sample. At i = 0 the first gains half of the 1,650,000
        // bytes and the fourth a fifth.
        totals[h] += static_cast<qint64>((dIn + dOut) / (h + 2) * (((i + h) % 3) ? 0 : 1));
        if (h) usage += ',';
        usage += QString(R"({"host":"%1","bytesIn":%2,"bytesOut":%3,"lastSeen":%4})")
                     .arg(hosts[h])
                     .arg(totals[h] * 9 / 10)
                     .arg(totals[h] / 10)
                     .arg(1772366400000 + i * 2000)
                     .toUtf8();
      }
      poller.applyUsage(usage +
                        R"(],"procs":[{"name":"curl","bytesIn":1,"bytesOut":1,"lastSeen":1}]})");
      // Time moves on before record, so each reading is stamped 2 s after the previous one.
      clock.advance(2000);
      poller.record(in, out, clock.elapsedMs());
    }
  }
};

// Runs the event loop briefly so layouts and queued calls settle.
inline void settle() {
  // Several rounds, because handling one event can post another. It does not wait for timers or
  // network answers.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}
