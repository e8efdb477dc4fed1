// The status-bar controller over a tunnel manager with a fake clock and throw-away preferences,
// for the controller's tests: alerts are recorded (answered with the second button), Quit is
// counted instead of ending the test, and so are the update checker's requests (it asks the
// base stored under UpdateChecker::kBaseKey, none by default).
#pragma once

#include <QDateTime>
#include <QList>
#include <memory>

#include "app/bypass/BypassActions.h"
#include "app/shell/StatusBarController.h"
#include "app/tunnel/TunnelHarness.h"
#include "app/update/UpdateChecker.h"

struct World {
  TunnelHarness h;
  std::unique_ptr<UpdateChecker> updates;
  std::unique_ptr<StatusBarController> bar;
  int terminated = 0;
  int updateRequests = 0;
  QList<BypassActions::Alert> alerts;

  World() {
    h.make();
    UpdateChecker::Deps u;
    u.prefs = &h.prefs;
    u.now = [] { return QDateTime::currentDateTimeUtc(); };
    u.ownBuild = [] { return qint64(1); };
    u.bootstrapBases = [] { return QStringList(); };
    u.http = [this, http = UpdateChecker::defaultDeps().http](HttpRequest r) {
      ++updateRequests;
      return http(std::move(r));
    };
    u.startRepeating = [](std::chrono::seconds, std::function<void()>) {
      return std::make_unique<QObject>();
    };
    updates = std::make_unique<UpdateChecker>(u);
    BypassActions::setAlertRunner([this](const BypassActions::Alert& a) {
      alerts << BypassActions::Alert{a.title, a.text, a.buttons};
      return 1;
    });
  }
  ~World() {
    bar.reset();
    BypassActions::setAlertRunner({});
  }
  StatusBarController& start() {
    StatusBarController::Deps d;
    d.tunnel = h.mgr.get();
    d.prefs = &h.pm;
    d.store = &h.prefs;
    d.updates = updates.get();
    d.scheduler = &h.clock;
    d.terminate = [this] { ++terminated; };
    d.showTray = false;
    bar = std::make_unique<StatusBarController>(d);
    return *bar;
  }
};
