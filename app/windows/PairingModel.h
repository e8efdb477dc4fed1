// The pairing sheet's polling: every 2 s it asks whether the code was approved, for at most
// 300 s after the sheet appeared. Approval emits approved(); an expired pairing says so and
// stops; reaching the deadline stops without a word. cancel() stops at once, without another
// request. The first request goes out one interval after start().
//
// Main thread. A request that is under way when the model goes is ignored when it returns.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

#include "app/service/AuthService.h"

class PairingModel : public QObject {
  Q_OBJECT
 public:
  using Clock = std::function<std::chrono::milliseconds()>;

  PairingModel(AuthService::Target target, AuthService::PairingStart pairing,
               QObject* parent = nullptr);

  const AuthService::PairingStart& pairing() const { return pairing_; }
  QString status() const { return status_; }
  bool stopped() const { return stopped_; }
  // Whether a request may still go out (not stopped, expired, approved or past the deadline).
  bool polling() const { return polling_; }

  void start();
  void cancel();

  // Seams: the pause between requests (2 s), the deadline (300 s) and the clock.
  static void setTiming(std::chrono::milliseconds interval, std::chrono::milliseconds limit);
  static void setClock(Clock clock);

 signals:
  void changed();
  void approved();

 private:
  void tick();
  void end();

  AuthService::Target target_;
  AuthService::PairingStart pairing_;
  QString status_;
  bool stopped_ = false;
  bool polling_ = false;
  std::chrono::milliseconds deadline_{0};
  QTimer wait_;
};
