#include "app/shell/AppDelegate.h"

#include <QApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

#include "app/bootstrap/Bootstrap.h"
#include "app/bypass/BypassProfileSync.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/core/Scheduler.h"
#include "app/service/AuthService.h"
#include "app/service/GoogleAuthService.h"
#include "app/shell/StatusBarController.h"
#include "app/shell/TestProbe.h"
#include "app/tunnel/NVClientLocator.h"
#include "app/tunnel/TunnelManager.h"
#include "app/update/UpdateChecker.h"
#include "app/windows/AccessHooks.h"

namespace {

// xdg-open tells by its exit status whether the desktop had a program for the page (3 and 4:
// none, or it failed); QDesktopServices only knows that it started xdg-open. It may run as long
// as the browser it started, so only a failure is ever reported.
void openWithDesktop(const QUrl& url, std::function<void(bool)> done) {
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) {
    const bool opened = QDesktopServices::openUrl(url);
    if (done) done(opened);
    return;
  }
  auto* p = new QProcess;
  p->setProgram(opener);
  p->setArguments({url.toString(QUrl::FullyEncoded)});
  // The browser inherits these: no pipe of ours to fill up or to hold it.
  p->setStandardInputFile(QProcess::nullDevice());
  p->setStandardOutputFile(QProcess::nullDevice());
  p->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(p, &QProcess::finished, p, [p, done](int code, QProcess::ExitStatus status) {
    if (done && (status != QProcess::NormalExit || code != 0)) done(false);
    p->deleteLater();
  });
  QObject::connect(p, &QProcess::errorOccurred, p, [p, done](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    if (done) done(false);
    p->deleteLater();
  });
  p->start();
}

}  // namespace

AppDelegate::AppDelegate() = default;
AppDelegate::~AppDelegate() = default;

void AppDelegate::launch() {
  QApplication::setQuitOnLastWindowClosed(false);
  TestProbe::watchFocus();
  // One browser for every page the program opens: the desktop's URL opener (xdg-open here).
  const auto browser = [](const QUrl& u) { return QDesktopServices::openUrl(u); };
  AccessHooks::setUrlOpener(browser);
  AccessHooks::setAsyncUrlOpener(openWithDesktop);
  GoogleAuthService::setUrlOpener(browser);
  AuthService::setClientLocator([] { return NVClientLocator::findBinary(); });
  AuthService::setUpdateBaseHandler([](const QString& base) { UpdateChecker::shared().remember(base); });

  StatusBarController::Deps d;
  d.tunnel = &TunnelManager::shared();
  d.prefs = &PreferencesManager::shared();
  d.store = &Preferences::standard();
  d.updates = &UpdateChecker::shared();
  d.scheduler = &QtScheduler::shared();
  d.bootstrapRefresh = [] { Bootstrap::refresh(); };
  d.terminate = [] { QApplication::quit(); };
  statusBar_ = std::make_unique<StatusBarController>(std::move(d));

  UpdateChecker::shared().start();
  BypassProfileSync::shared().start();
  // Links that came while the program was starting, in the order join then pay: a checkout's
  // return must not be lost because the program was not running when the browser sent it.
  for (std::optional<QUrl>* pending : {&pendingJoinURL_, &pendingPayURL_}) {
    if (!*pending) continue;
    const QUrl url = **pending;
    pending->reset();
    statusBar_->handleJoinURL(url);
  }
}

void AppDelegate::openURLs(const QList<QUrl>& urls) {
  for (const QUrl& url : urls) {
    if (url.scheme() != QLatin1String("norvanetunnel")) continue;
    const bool join = url.host() == QLatin1String("join");
    if (!join && url.host() != QLatin1String("pay")) continue;
    if (!statusBar_) {
      (join ? pendingJoinURL_ : pendingPayURL_) = url;
      continue;
    }
    statusBar_->handleJoinURL(url);
  }
}
