// The fixture of the status menu's bypass action tests: a preferences file of its own, a
// fake clock, the reconnects counted and every alert recorded and answered by the test.
#pragma once

#include <QTemporaryDir>
#include <functional>

#include "app/bypass/BypassActions.h"
#include "app/bypass/BypassHooks.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/core/SecretStore.h"
#include "app/testing/FakeScheduler.h"
#include "app/windows/AccessHooks.h"

struct World {
  World()
      : prefs(dir.filePath("p.json")),
        secrets(dir.filePath("s.json")),
        pm(prefs, secrets),
        actions(&pm, &clock) {
    AccessHooks::setReconnect([this] { ++reconnects; });
    BypassActions::setAlertRunner([this](BypassActions::Alert& a) {
      alerts << a;
      if (answers.isEmpty()) return -1;
      auto answer = answers.takeFirst();
      return answer(a);
    });
  }
  ~World() {
    BypassActions::setAlertRunner({});
    AccessHooks::setReconnect({});
    TunnelStatus::shared().setConnected(false);
    TunnelStatus::shared().setStatsPort(std::nullopt);
  }
  void edit(const std::function<void(TunnelConfig&)>& f) {
    TunnelConfig c = pm.config();
    f(c);
    pm.setConfig(c);
  }
  // Answers the next alert by pressing button i (after typing into its field, if any).
  void press(int i, const QString& type = QString()) {
    answers << [i, type](BypassActions::Alert& a) {
      if (a.field) a.field = type;
      return i;
    };
  }
  QTemporaryDir dir;
  Preferences prefs;
  FileSecretStore secrets;
  PreferencesManager pm;
  FakeScheduler clock;
  BypassActions actions;
  int reconnects = 0;
  QList<BypassActions::Alert> alerts;
  QList<std::function<int(BypassActions::Alert&)>> answers;
};
