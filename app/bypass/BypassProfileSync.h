// Keeps the named bypass profiles in step with the account: the device's sync book goes to the
// service, whose merged answer (with the country's ready-made lists and the user's
// suggestions) is adopted. Runs about 1.5 s after start, 1.5 s after the last of a burst of
// profile changes, and 1.5 s after every 15-minute tick.
//
// Main thread only. At most one request is under way; a local change made while it runs wins
// over its answer (the answer is dropped and a new exchange follows). It never restarts the
// tunnel.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <functional>
#include <optional>

#include "app/core/BypassSync.h"
#include "app/core/Scheduler.h"
#include "app/service/AccessAPIService.h"

class PreferencesManager;

class BypassProfileSync : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kSoonMs = 1500;
  static constexpr qint64 kStartMs = 3000;
  static constexpr qint64 kTickMs = 900'000;

  // The exchange with the service; AccessAPIService::syncBypassProfiles unless a test swaps it.
  using Exchange = std::function<QCoro::Task<AccessResult<BypassSyncAnswer>>(
      QString baseURL, QString token, BypassSyncBook profiles, bool tlsSkipVerify)>;

  BypassProfileSync(PreferencesManager& prefs, Scheduler& scheduler, Exchange exchange = {},
                    QObject* parent = nullptr);
  static BypassProfileSync& shared();

  // Once: subscribes to the configuration, starts the 15-minute timer, schedules the first run.
  void start();
  // Replaces any pending run with one after ms.
  void syncSoon(qint64 ms);

  bool running() const { return running_; }
  const std::optional<BypassSyncBook>& lastSynced() const { return lastSynced_; }

 signals:
  // One exchange has ended (adopted, dropped or failed).
  void finished();

 private:
  void bookMayHaveChanged(const BypassSyncBook& book);
  QCoro::Task<void> sync();

  PreferencesManager& prefs_;
  Scheduler& scheduler_;
  Exchange exchange_;
  bool started_ = false;
  Scheduler::TimerId pending_ = 0;
  Scheduler::TimerId timer_ = 0;
  bool running_ = false;
  std::optional<BypassSyncBook> seen_;  // the last book the subscription passed on
  std::optional<BypassSyncBook> lastSynced_;
};
