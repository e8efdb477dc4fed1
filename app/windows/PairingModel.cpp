/*
 * Waits for a pairing's approval in single-shot rounds: tick() arms the timer, its timeout sends
 * one status request, and the answer either ends the wait or calls tick() again, so requests do
 * not overlap within one start(). Every ending passes through end(), which clears polling_ before
 * it emits changed().
 */
#include "app/windows/PairingModel.h"

#include <qcoro/qcorotask.h>

#include <QDateTime>

#include "app/core/L.h"

namespace {

std::chrono::milliseconds interval = std::chrono::seconds(2);
std::chrono::milliseconds limit = std::chrono::seconds(300);
PairingModel::Clock testClock;

std::chrono::milliseconds now() {
  // An empty function tests false, so setClock({}) brings the system clock back.
  if (testClock) return testClock();
  return std::chrono::milliseconds(QDateTime::currentMSecsSinceEpoch());
}

}  // namespace

void PairingModel::setTiming(std::chrono::milliseconds i, std::chrono::milliseconds l) {
  interval = i;
  limit = l;
}

void PairingModel::setClock(Clock c) { testClock = std::move(c); }

PairingModel::PairingModel(AuthService::Target target, AuthService::PairingStart pairing,
                           QObject* parent)
    : QObject(parent),
      target_(std::move(target)),
      pairing_(std::move(pairing)),
      status_(L("Waiting for approval…")) {
  target_.reality.reset();
  wait_.setSingleShot(true);
  connect(&wait_, &QTimer::timeout, this, [this] {
    if (stopped_) return end();
    QCoro::connect(AuthService::pairStatus(target_, pairing_), this,
                   [this](AuthService::PairingStatus st) {
                     if (stopped_) return end();
                     using K = AuthService::PairingStatus::Kind;
                     if (st.kind == K::approved) {
                       // The text is set before end(), because end() emits changed() and listeners
                       // then read status().
                       status_ = L("Approved");
                       end();
                       emit approved();
                     } else if (st.kind == K::expired) {
                       status_ = L("The code expired. Start again to get a new one.");
                       end();
                     } else {
                       tick();
                     }
                   });
  });
}

void PairingModel::start() {
  deadline_ = now() + limit;
  polling_ = true;
  tick();
}

void PairingModel::tick() {
  // Reaching the deadline exactly already ends the wait: started at 1000 ms with a limit of
  // 300000, a tick at 301000 arms nothing.
  if (stopped_ || now() >= deadline_) return end();
  wait_.start(interval);
}

void PairingModel::end() {
  wait_.stop();
  polling_ = false;
  emit changed();
}

void PairingModel::cancel() {
  // Stays set for good: an answer still under way sees it on return and only calls end().
  stopped_ = true;
  end();
}
