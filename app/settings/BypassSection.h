// The settings window's "Bypass VPN" group: the bypass list with its add field, the named
// profiles (choose, save, delete with undo, export and import of norvane-profiles.json) and,
// when the account's country has a ready-made list, a second checkbox per domain that edits
// or suggests that shared list.
//
// Everything is stored at once; only choosing a named profile asks for a reconnect. The file
// dialogs go through a seam so tests can answer them. Main thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>

#include "app/core/TunnelConfig.h"

class PreferencesManager;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

class BypassSection : public QWidget {
  Q_OBJECT
 public:
  // The path the user picked, or empty when cancelled. Defaults: QFileDialog.
  struct FileDialogs {
    std::function<QString(QWidget* parent, const QString& proposedName)> save;
    std::function<QString(QWidget* parent)> open;
  };
  static void setFileDialogs(FileDialogs dialogs);
  static FileDialogs& fileDialogs();

  BypassSection(PreferencesManager& prefs, QWidget* parent = nullptr);

  void refresh(const TunnelConfig& c);

  void addBypassDomain();
  void chooseProfile(const QString& name);
  void openSaveProfile();
  void saveProfile();
  void deleteProfile();
  void undoDelete();
  void exportProfiles();
  void importProfiles();
  void setShowList(bool on);
  // Lines the rows without a label up with a label column of this width.
  void setLabelColumn(int width);

  QString profileNote() const { return profileNote_; }
  QDialog* saveDialog() const { return saveDialog_; }
  bool busy(const QString& domain) const { return globalBusy_.contains(domain); }

 signals:
  // A shared-list change has ended (either way).
  void globalChangeDone(const QString& domain);

 private:
  void edit(const std::function<void(TunnelConfig&)>& change);
  // The note under the help text; an undoable note offers to bring a deleted profile back.
  void setNote(const QString& text, bool undoable = false);
  void rebuildRows(const TunnelConfig& c);
  void setMine(const QString& domain, bool on);
  void setGlobal(const QString& domain, bool on);

  PreferencesManager& prefs_;
  bool showList_ = false;
  int labelColumn_;
  QString profileNote_;
  QSet<QString> globalBusy_;
  std::optional<std::pair<QString, QStringList>> deleted_;  // for undo
  QStringList unticked_;  // taken off "Mine" while shown here: listed on, off, until ticked

  QComboBox* profile_;
  QToolButton* menuButton_;
  QAction *saveAction_, *deleteAction_, *exportAction_, *importAction_;
  QHBoxLayout* expandRow_;
  QPushButton* expand_;
  QWidget* addRow_;
  QLineEdit* newDomain_;
  QLabel* domainError_;  // under the field: why what was typed was not added
  QPushButton* add_;
  QWidget* rows_;
  QVBoxLayout* rowsLayout_;
  QLabel* note_;
  QPushButton* undo_;
  QPointer<QDialog> saveDialog_;
  QLineEdit* profileName_ = nullptr;
};
