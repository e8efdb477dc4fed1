// The settings window as the status-bar controller shows it: SettingsView in LocalizedRoot,
// 520 by 680, titled in the application language and titled again when the language changes.
// Closing only hides it, so what the view holds survives until the next language change.
#pragma once

#include <QWidget>

class LocalizedRoot;
class SettingsView;

class SettingsWindow : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsWindow(QWidget* parent = nullptr);
  SettingsView* view() const;
  // Shows the window and brings it to the front.
  void present();

 private:
  LocalizedRoot* root_;
};
