/*
 * Holds the settings view through a LocalizedRoot, which gets a factory instead of a finished
 * view, so view() asks the root for its current content.
 */
#include "app/settings/SettingsWindow.h"

#include <QVBoxLayout>

#include "app/core/AppLanguage.h"
#include "app/ui/LocalizedRoot.h"
#include "app/core/NotificationCenter.h"
#include "app/settings/SettingsView.h"

SettingsWindow::SettingsWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  root_ = new LocalizedRoot([] { return new SettingsView; }, this);
  layout->addWidget(root_);
  setAttribute(Qt::WA_DeleteOnClose, false);
  setMinimumWidth(SettingsView::windowSize().width());
  resize(SettingsView::windowSize());
  setWindowTitle(SettingsView::windowTitle());
  // With this as context object, the connection ends with the window and the lambda can't run on a
  // destroyed one.
  connect(&NotificationCenter::defaultCenter(), &NotificationCenter::notified, this,
          [this](const QString& name) {
            if (name == AppLanguage::didChange) setWindowTitle(SettingsView::windowTitle());
          });
}

// Null when the root's content is null or not a SettingsView.
SettingsView* SettingsWindow::view() const { return qobject_cast<SettingsView*>(root_->content()); }

void SettingsWindow::present() {
  show();
  raise();
  activateWindow();
}
