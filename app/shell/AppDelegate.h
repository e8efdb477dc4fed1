// The application's start: makes the status-bar controller, wires the application-wide seams
// (URL opener, update base, tunnel mirrors), starts the update checks and the bypass-profile
// sync, and turns join links into the invite window.
#pragma once

#include <QList>
#include <QObject>
#include <QUrl>
#include <memory>
#include <optional>

class StatusBarController;

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  AppDelegate();
  ~AppDelegate() override;

  void launch();
  // Links from the command line or a second start: norvanetunnel://join opens the invite
  // window, norvanetunnel://pay goes to the Pay window; everything else is ignored. While
  // launch has not finished, the last link of each kind waits and is handed on by launch().
  void openURLs(const QList<QUrl>& urls);
  StatusBarController* statusBar() const { return statusBar_.get(); }

 private:
  std::unique_ptr<StatusBarController> statusBar_;
  std::optional<QUrl> pendingJoinURL_;
  std::optional<QUrl> pendingPayURL_;
};
