// BandwidthPoller: reads the running client's loopback API (/status, /bandwidth, /usage) every
// 2 s while the tunnel is up and publishes the rates, a two-minute history of both, the hosts
// that grew most at each sample, the session's per-site and per-process usage and the latest
// session status. One poller lives for the application's run; the menu starts it when the
// tunnel connects and stops it, storing the session's usage, when the tunnel goes down.
//
// Main thread only. The timer and the reading times come from the Scheduler; answers that
// arrive after stop() (requests of the stopped session) are dropped.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <optional>

#include "app/core/Scheduler.h"
#include "app/monitor/SessionStatus.h"
#include "app/monitor/Usage.h"

class Preferences;
class QNetworkAccessManager;
class TunnelFacts;

class BandwidthPoller : public QObject {
  Q_OBJECT
 public:
  static constexpr int kSamples = 60;
  static constexpr qint64 kIntervalMs = 2000;
  static constexpr int kRequestTimeoutMs = 4000;
  static constexpr int kMaxTalkers = 5;

  BandwidthPoller(TunnelFacts& tunnel, Scheduler& scheduler, Preferences& prefs,
                  QObject* parent = nullptr);
  ~BandwidthPoller() override;

  // --- published ---
  const QList<double>& inHistory() const { return inHistory_; }
  const QList<double>& outHistory() const { return outHistory_; }
  double currentIn() const { return currentIn_; }
  double currentOut() const { return currentOut_; }
  const QList<UsageSite>& sites() const { return sites_; }
  const QList<UsageProc>& procs() const { return procs_; }
  const QList<QStringList>& talkersHistory() const { return talkersHistory_; }
  const std::optional<SessionStatus>& status() const { return status_; }
  bool running() const { return timer_ != 0; }

  void start();
  void stop(bool persist);
  void clearSites();

  // The three answers as they arrive; atMs is the scheduler's clock when /bandwidth answered.
  void applyStatus(const QByteArray& body);
  void applyBandwidth(const QByteArray& body, qint64 atMs);
  void applyUsage(const QByteArray& body);
  void record(quint64 bytesIn, quint64 bytesOut, qint64 atMs);

 signals:
  void changed();

 private:
  struct Totals {
    quint64 in;
    quint64 out;
    qint64 atMs;
  };
  void fetch();
  void noteTalkers(const QList<UsageSite>& sites);
  void publishSites();
  void resetSession();

  TunnelFacts& tunnel_;
  Scheduler& scheduler_;
  Preferences& prefs_;
  QNetworkAccessManager* nam_;

  QList<double> inHistory_;
  QList<double> outHistory_;
  double currentIn_ = 0;
  double currentOut_ = 0;
  QList<UsageSite> sites_;
  QList<UsageProc> procs_;
  QList<QStringList> talkersHistory_;
  std::optional<SessionStatus> status_;
  Scheduler::TimerId timer_ = 0;
  std::optional<Totals> lastTotals_;
  QList<UsageSite> rawSites_;
  std::optional<QHash<QString, QPair<qint64, qint64>>> siteBaseline_;
  QHash<QString, qint64> lastSiteTotals_;
  QStringList pendingTalkers_;
  quint64 generation_ = 0;  // bumped by start and stop: answers of another run are dropped
};
