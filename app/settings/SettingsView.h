// The settings window's content: every field of the stored configuration, edited in place and
// stored on every change (no Save step), the interface language, and the bypass section.
// Rows that say how to reach and sign in to the server are locked while the tunnel is
// connected. The host wraps it in LocalizedRoot, so a language change builds it afresh.
//
// Reads the tunnel's state from TunnelStatus and asks for reconnects through AccessHooks.
// Main thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/core/TunnelConfig.h"

class PreferencesManager;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;
class BypassSection;

class SettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsView(QWidget* parent = nullptr, PreferencesManager* prefs = nullptr);

  // Its width; it is as tall as its sections, as far as its screen allows.
  static QSize windowSize() { return {520, 0}; }
  static QString windowTitle();

  BypassSection* bypass() const { return bypass_; }
  // The open question before a network switch while connected, if any.
  QDialog* networkPrompt() const { return networkPrompt_; }
  bool advancedShown() const;
  void setAdvancedShown(bool on);

 private:
  using Edit = std::function<void(TunnelConfig&)>;
  void edit(const Edit& change);
  void refresh(const TunnelConfig& c);
  // While Advanced is collapsed, a blank as tall as its rows at the page's end, as far as the
  // screen has room for them: opening it then fills that room instead of growing the window,
  // which would have to move up to stay on the screen.
  void keepRoomForAdvanced();
  void showEvent(QShowEvent* e) override;
  // A change the store could not keep: the reason, under the row where it was made.
  void showSaveError(const QString& reason);
  // A text field bound to one field: shows it on every refresh, stores every keystroke.
  QLineEdit* textField(const char* name, const QString& placeholder,
                       std::function<QString(const TunnelConfig&)> get,
                       std::function<void(TunnelConfig&, const QString&)> set,
                       bool secret = false);
  QCheckBox* bindToggle(QCheckBox* box, std::function<bool(const TunnelConfig&)> get,
                        std::function<void(TunnelConfig&, bool)> set);
  QComboBox* picker(const char* name, const QList<std::pair<QString, QString>>& choices);
  // Asks first while connected (the switch restarts the tunnel).
  void chooseNetwork(const QString& id);
  void switchNetwork(const QString& id);
  void chooseLanguage(const QString& code);

  void buildLanguage(class QVBoxLayout* page);
  void buildConnection(QVBoxLayout* page);
  void buildAdvanced(QVBoxLayout* page);
  void buildRouting(QVBoxLayout* page);
  void buildProxy(QVBoxLayout* page);

  PreferencesManager& prefs_;
  std::vector<std::function<void(const TunnelConfig&)>> refreshers_;
  QList<QWidget*> locked_;  // disabled while connected
  BypassSection* bypass_ = nullptr;
  QToolButton* advancedToggle_ = nullptr;
  QWidget* advancedBody_ = nullptr;
  QWidget* socksRow_ = nullptr;
  QWidget* networkRow_ = nullptr;
  QComboBox* network_ = nullptr;
  QWidget* proxy_ = nullptr;
  QLabel* proxyAddress_ = nullptr;
  QLabel* proxyByHand_ = nullptr;
  QWidget* openProxies_ = nullptr;
  QLabel* proxyNoWindowNote_ = nullptr;
  bool proxyNoWindow_ = false;  // `open` found no proxy settings window on this desktop
  QList<QLabel*> lockedNotes_;
  QList<QVBoxLayout*> cards_;  // tidied after every refresh
  bool showAdvanced_ = false;
  QPointer<QDialog> networkPrompt_;
  QVBoxLayout* page_ = nullptr;
  QList<QVBoxLayout*> rowHosts_;        // the cards whose rows can carry the save error
  QWidget* advancedRoom_ = nullptr;
  QWidget* scroll_ = nullptr;
  QLabel* saveError_ = nullptr;         // moves under the row of the edit that failed
  QPointer<QWidget> editedBy_;          // the control of the edit being stored
};
