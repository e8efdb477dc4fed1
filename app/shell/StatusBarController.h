// The one object behind the status item: the tray icon with its update dot, the status menu
// rebuilt from the tunnel manager, the configuration and the update checker, the session
// actions, every window of the application, join links and the console.
//
// Main thread only. Members are spread over StatusBarController.cpp (start-up, subscriptions,
// menu and icon), StatusBarWindows.cpp (windows, join links, console) and
// StatusBarActions.cpp (session, network, update and start-at-login actions).
#pragma once

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/shell/StatusMenuModel.h"

class BandwidthPoller;
class BypassActions;
class Preferences;
class PreferencesManager;
class QMenu;
class QSystemTrayIcon;
class Scheduler;
class SupportChatModel;
class TunnelManager;
class UpdateChecker;

// What start-up does about a saved sign-in.
enum class StartupStep { openSettings, probeSession, nothing, showLogin };
StartupStep startupStep(const TunnelConfig& config);

class StatusBarController : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kStartupWindowDelayMs = 300;
  enum class Window {
    login, registerAccount, join, shareAccess, pay, manageAccess, myNetworks, supportChat,
    settings, logs, routes
  };

  struct Deps {
    TunnelManager* tunnel = nullptr;
    PreferencesManager* prefs = nullptr;
    Preferences* store = nullptr;
    UpdateChecker* updates = nullptr;
    Scheduler* scheduler = nullptr;
    // Runs at start-up (once per launch); none: the bootstrap refresh.
    std::function<void()> bootstrapRefresh;
    // Ends the program (the status menu's Quit after it disconnected).
    std::function<void()> terminate;
    bool showTray = true;  // false: tests, no tray and no stand-in window
  };

  explicit StatusBarController(Deps deps, QObject* parent = nullptr);
  ~StatusBarController() override;

  // --- state, for tests and the screenshots ---
  MenuInputs menuInputs() const;
  QMenu* menu() const { return menu_.get(); }
  QWidget* window(Window w) const;
  // The window's title in the application language.
  static QString windowTitle(Window w);
  QSystemTrayIcon* trayIcon() const { return tray_; }
  QWidget* standIn() const { return standIn_; }

  // --- menu actions ---
  void perform(MenuAction action, const QString& data);
  void buildMenu();
  void popUpMenu();

  // --- windows, join links, console ---
  void show(Window w);
  void showJoin() { openJoin(std::nullopt); }
  void handleJoinURL(const QUrl& url);
  void openJoin(const std::optional<QUrl>& url);
  void openFleetConsole();
  void applyLanguage();

  // --- session, networks, updates ---
  void signOut();
  void approveDevice();
  void deliverSelfRevokes();
  // Keeps, updates or expires the stored session; start-up does not wait for it, a caller may.
  QCoro::Task<void> probeSavedSession();
  // The service refused this credential ("" for a device-key session): when it is still the
  // stored one, the session ends and is marked expired. Whether it did.
  bool expireSession(const QString& refusedToken);
  void quitApp();
  void selectOverlay(const QString& id);
  void toggleOverlayActive(const QString& id);
  void leaveOverlay(const QString& id);
  void installUpdate();
  void openUpdate();
  void toggleStartAtLogin();

 signals:
  void menuRebuilt();
  // A notification shown to the user (through the tray where there is one).
  void notified(const QString& title, const QString& text);

 private:
  void updateIcon();
  void announceIfCritical();
  void onStateChanged();
  void onServerNotAnsweringChanged();
  void appendLogLine(const QString& line);
  void storeConfig(const TunnelConfig& c);
  QWidget* buildWindow(Window w, const std::optional<QUrl>& link = std::nullopt);
  void bring(QWidget* window);
  void addMainMenuKeys(QWidget* window);
  void forget(Window w);
  void afterNetworkChange(const TunnelConfig& c);
  void copy(const QString& text);

  Deps d_;
  QSystemTrayIcon* tray_ = nullptr;
  QPointer<QWidget> standIn_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<BandwidthPoller> poller_;
  std::unique_ptr<BypassActions> bypass_;
  std::unique_ptr<SupportChatModel> chat_;
  QHash<int, QPointer<QWidget>> windows_;
  std::optional<QString> criticalAnnounced_;
  TunnelState lastState_;
  bool lastNoInternet_ = false;
  bool rebuildWhenClosed_ = false;  // something changed while the menu was open
};
