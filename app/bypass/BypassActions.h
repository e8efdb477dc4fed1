// The bypass actions of the status menu: take or put off the country offer, add a ready-made
// list, choose the bypass profile, ask the service what could go direct, and check one site
// that will not open. The status-bar controller owns one instance and calls these from its
// menu items; everything the user is told goes through modal alerts, run through a seam that
// tests answer.
//
// Main thread. At most one advice run at a time (bypassAdviceRunning); site checks may overlap.
#pragma once

#include <qcoro/qcorotask.h>

#include <QJsonArray>
#include <QObject>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>

#include "app/bypass/BypassAdvisor.h"
#include "app/bypass/BypassCheck.h"
#include "app/core/Alert.h"
#include "app/core/Scheduler.h"

class PreferencesManager;
class TunnelConfig;

class BypassActions : public QObject {
  Q_OBJECT
 public:
  // The alerts are data (app/core/Alert.h): the program draws them, tests answer them.
  using Alert = ::Alert;
  using AlertRunner = Alert::Runner;
  static void setAlertRunner(AlertRunner runner) { Alert::setRunner(std::move(runner)); }
  static int runAlert(const Alert& alert) { return Alert::run(alert); }
  static int runAlert(Alert& alert) { return Alert::run(alert); }

  static inline const QString kExampleSite = QStringLiteral("chatgpt.com");
  static constexpr qint64 kAdviceDeadlineMs = 180'000;
  static constexpr qint64 kAdviceAgainMs = 20'000;

  explicit BypassActions(PreferencesManager* prefs = nullptr, Scheduler* scheduler = nullptr,
                         QObject* parent = nullptr);

  void acceptBypassOffer();
  void dismissBypassOffer();
  void addBypassBase(const QVariant& country);
  void selectBypassProfile(const QVariant& name);
  QCoro::Task<void> askBypassAdvice();
  QCoro::Task<void> askCheckSite();

  bool bypassAdviceRunning() const { return adviceRunning_; }

  void showBypassAdvice(const std::optional<BypassAdvisor::Answer>& answer,
                        const QList<BypassCheck::Result>& checks);
  void addDirect(const QStringList& hosts);
  void showCheckResult(const QString& host, const std::optional<BypassCheck::Result>& result);
  void bypassAdviceSay(const QString& text);
  void bypassCheckSay(const QString& text, const QString& title = QString());
  bool agreeToChecks(bool offerSkip);

 signals:
  void adviceFinished();
  void checkFinished();

 private:
  QCoro::Task<void> adviceRun(TunnelConfig copy);
  QCoro::Task<void> checkRun(QString host);
  void store(const TunnelConfig& c);
  QCoro::Task<void> waitMs(qint64 ms);

  PreferencesManager& prefs_;
  Scheduler& scheduler_;
  bool adviceRunning_ = false;
};

// Fires once; lets a coroutine wait for a Scheduler timer.
class SchedulerWaker : public QObject {
  Q_OBJECT
 signals:
  void fired();
};
