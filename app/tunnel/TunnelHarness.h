// A TunnelManager over throw-away preferences, a fake clock, a fake tool runner and a fake path
// monitor, for the tests of this folder. The client program is whatever the test names (a small
// script, or the real nv-client in the end-to-end tests).
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <memory>

#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/core/SecretStore.h"
#include "app/testing/FakeScheduler.h"
#include "app/tunnel/TunnelManager.h"
#include "platform/fake_runner.h"

class FakePathMonitor : public PathMonitor {
 public:
  void start() override { started = true; }
  void report(bool satisfied) { emit pathUpdated(satisfied); }
  bool started = false;
};

struct TunnelHarness {
  QTemporaryDir dir;
  Preferences prefs{dir.filePath("prefs.json")};
  FileSecretStore secrets{dir.filePath("secrets.json")};
  PreferencesManager pm{prefs, secrets};
  FakeScheduler clock;
  nv::platform::FakeRunner runner;
  std::optional<QString> binary;
  QStringList cachedServers;
  TunnelConfigFetcher fetch;
  FakePathMonitor* monitor = nullptr;  // the last one made; owned by the manager
  int monitorsMade = 0;
  std::unique_ptr<TunnelManager> mgr;

  TunnelHarness() { runner.AllowPrefix("/usr/sbin/networksetup"); }
  ~TunnelHarness();

  QString support() const { return dir.filePath("support"); }
  QString file(const QString& name) const { return dir.filePath(name); }

  TunnelManager::Deps deps() {
    TunnelManager::Deps d;
    d.prefs = &pm;
    d.scheduler = &clock;
    d.runner = &runner;
    d.findBinary = [this] { return binary; };
    d.cachedServers = [this](const QString&) { return cachedServers; };
    d.fetchConfig = [this](const TunnelFetchRequest& r,
                           std::function<void(const TunnelFetchResult&)> done) {
      if (fetch) fetch(r, std::move(done));
    };
    d.pathMonitor = [this]() -> std::unique_ptr<PathMonitor> {
      auto m = std::make_unique<FakePathMonitor>();
      monitor = m.get();
      ++monitorsMade;
      return m;
    };
    d.resolveProgram = [](const QString& p, const QStringList& a) { return QStringList{p} + a; };
    const QString sup = support();
    d.supportDir = [sup]() -> std::optional<QString> { return sup; };
    d.tempDir = dir.path();
    d.privateDir = dir.path();
    d.launchDaemonsDir = dir.filePath("LaunchDaemons");
    d.appVersion = "1.2.3";
    d.exitIPURL = "";
    d.startupCleanup = false;
    d.adoptAtStart = false;
    return d;
  }

  TunnelManager& make() {
    mgr = std::make_unique<TunnelManager>(deps());
    return *mgr;
  }
  TunnelManager& make(const std::function<void(TunnelManager::Deps&)>& adjust) {
    TunnelManager::Deps d = deps();
    adjust(d);
    mgr = std::make_unique<TunnelManager>(std::move(d));
    return *mgr;
  }

  void configure(const std::function<void(TunnelConfig&)>& change) {
    TunnelConfig c = pm.config();
    change(c);
    pm.setConfig(c);
  }

  // A client stand-in: a shell script with this body, made executable.
  QString script(const QString& name, const QString& body);
};

// Runs the event loop until pred holds or `ms` pass; returns pred's last value.
bool waitFor(const std::function<bool()>& pred, int ms = 30000);
