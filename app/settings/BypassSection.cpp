/*
 * Builds the bypass section's widgets once, in the constructor, and holds the small helpers that
 * the list and profile actions run through. Controls call an action, which changes the stored
 * configuration through edit() and reports through setNote(). The constructor leaves the profile
 * box and the rows empty: refresh() fills both from a configuration, so it has to run before they
 * show anything. Collapsing the list only hides widgets.
 */
#include "app/settings/BypassSection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/bypass/GlobalBypass.h"
#include "app/core/AtomicFile.h"
#include "app/core/L.h"
#include "app/ui/NorvaneStyle.h"
#include "app/core/PreferencesManager.h"
#include "app/settings/SettingsParts.h"
#include "app/ui/Buttons.h"
#include "app/ui/Text.h"
#include "app/ui/WheelSafe.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/AccountForm.h"

// One pair of dialogs serves every section in the process. It is returned by reference, so a
// replacement takes effect at the next export or import, with no section to rebuild.
BypassSection::FileDialogs& BypassSection::fileDialogs() {
  static BypassSection::FileDialogs d{
      [](QWidget* parent, const QString& name) {
        return QFileDialog::getSaveFileName(parent, L("Export profiles…"), name,
                                            QStringLiteral("JSON (*.json)"));
      },
      [](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, L("Import profiles…"), QString(),
                                            QStringLiteral("JSON (*.json)"));
      }};
  return d;
}

namespace {

QLabel* sideLabel(const QString& text, QWidget* parent) {
  QLabel* l = ui::caption(text, parent);
  // Puts the default font back in place of the caption's, so the label reads at the size of the
  // control beside it.
  l->setFont(QFont());
  l->setObjectName(QLatin1String(SettingsParts::kRowLabel));
  l->setFixedWidth(SettingsParts::kLabelWidth);
  l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return l;
}

}  // namespace

// An empty function leaves the current dialog in place, so a caller can replace save alone and
// keep open as it was.
void BypassSection::setFileDialogs(FileDialogs d) {
  if (d.save) fileDialogs().save = std::move(d.save);
  if (d.open) fileDialogs().open = std::move(d.open);
}

BypassSection::BypassSection(PreferencesManager& prefs, QWidget* parent)
    : QWidget(parent), prefs_(prefs), labelColumn_(SettingsParts::kLabelWidth) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(12, 8, 12, 8);
  col->setSpacing(6);

  auto* top = new QHBoxLayout;
  top->setSpacing(12);
  top->addWidget(sideLabel(L("Profile"), this));
  profile_ = new ui::ComboBox(this);
  profile_->setObjectName(QStringLiteral("profile"));
  profile_->setMaximumWidth(220);
  profile_->setMinimumWidth(160);
  // activated fires for the user's choice only. refresh() clears and refills this box, and with
  // currentIndexChanged each refill would call chooseProfile() and write the configuration again.
  connect(profile_, &QComboBox::activated, this,
          [this](int i) { chooseProfile(profile_->itemData(i).toString()); });
  top->addWidget(profile_);
  menuButton_ = new QToolButton(this);
  menuButton_->setObjectName(QStringLiteral("profileMenu"));
  menuButton_->setText(QStringLiteral("⋯"));
  // A symbol alone says nothing to a screen reader or a new user.
  menuButton_->setToolTip(L("Profile actions"));
  menuButton_->setAccessibleName(L("Profile actions"));
  menuButton_->setAutoRaise(true);
  menuButton_->setStyleSheet(
      QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(menuButton_);
  saveAction_ = menu->addAction(L("Save as profile…"), this, &BypassSection::openSaveProfile);
  deleteAction_ = menu->addAction(L("Delete profile"), this, &BypassSection::deleteProfile);
  menu->addSeparator();
  exportAction_ = menu->addAction(L("Export profiles…"), this, &BypassSection::exportProfiles);
  importAction_ = menu->addAction(L("Import profiles…"), this, &BypassSection::importProfiles);
  menuButton_->setMenu(menu);
  top->addWidget(menuButton_);
  top->addStretch();
  col->addLayout(top);

  auto* expandRow = new QHBoxLayout;
  expandRow_ = expandRow;
  // The 12 is the spacing that the labelled rows put between label and field: a 100-wide label
  // column gives a margin of 112, where the fields begin.
  expandRow->setContentsMargins(labelColumn_ + 12, 0, 0, 0);
  expand_ = ui::linkButton(QStringLiteral("expand"), QString(), this);
  connect(expand_, &QPushButton::clicked, this, [this] { setShowList(!showList_); });
  expandRow->addWidget(expand_);
  expandRow->addStretch();
  col->addLayout(expandRow);

  addRow_ = new QWidget(this);
  auto* addLine = new QHBoxLayout(addRow_);
  addLine->setContentsMargins(0, 0, 0, 0);
  addLine->setSpacing(12);
  addLine->addWidget(sideLabel(L("Bypass VPN for"), addRow_));
  newDomain_ = new QLineEdit(addRow_);
  newDomain_->setObjectName(QStringLiteral("newDomain"));
  newDomain_->setPlaceholderText(L("e.g. ") + QStringLiteral("ozon.ru"));
  add_ = new QPushButton(L("Add"), addRow_);
  add_->setObjectName(QStringLiteral("add"));
  // Typing also takes down the error about the previous text. The lambda reads domainError_, which
  // is created further down, so nothing may set the field's text before that.
  connect(newDomain_, &QLineEdit::textChanged, this, [this](const QString& t) {
    add_->setEnabled(!t.trimmed().isEmpty());
    ui::showError(domainError_, std::nullopt);
  });
  // Return gets through even while Add is disabled, which is why addBypassDomain() checks for
  // blank text itself.
  connect(newDomain_, &QLineEdit::returnPressed, this, &BypassSection::addBypassDomain);
  connect(add_, &QPushButton::clicked, this, &BypassSection::addBypassDomain);
  add_->setEnabled(false);
  addLine->addWidget(newDomain_, 1);
  addLine->addWidget(add_);
  col->addWidget(addRow_);
  domainError_ = ui::errorLine(this);
  domainError_->setObjectName(QStringLiteral("domainError"));
  domainError_->setContentsMargins(labelColumn_ + 12, 0, 0, 0);
  col->addWidget(domainError_);

  rows_ = new QWidget(this);
  rowsLayout_ = new QVBoxLayout(rows_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(2);
  col->addWidget(rows_);

  col->addWidget(ui::caption(L("Traffic to these domains goes direct, outside the VPN — for services "
                           "that misbehave from a foreign exit IP (e.g. Ozon)."),
                         this));
  auto* noteLine = new QHBoxLayout;
  note_ = ui::caption(QString(), this);
  note_->setObjectName(QStringLiteral("profileNote"));
  undo_ = ui::linkButton(QStringLiteral("undoDelete"), L("Undo"), this);
  connect(undo_, &QPushButton::clicked, this, &BypassSection::undoDelete);
  noteLine->addWidget(note_, 1);
  noteLine->addWidget(undo_);
  col->addLayout(noteLine);
  // These two calls set the starting state through the same paths as later changes: no note, no
  // Undo, list collapsed. They come last because they touch the note, the link, addRow_ and rows_,
  // which must all exist.
  setNote(QString());
  setShowList(false);
}

// Works on a copy and stores it whole, once, after the change has run. The change is called before
// edit() returns, so callers may capture their locals by reference.
void BypassSection::edit(const std::function<void(TunnelConfig&)>& change) {
  TunnelConfig c = prefs_.config();
  change(c);
  prefs_.setConfig(c);
}

// Any plain note ends the chance to undo: after a deletion, a "Profiles exported: 2" note drops
// the kept profile and hides Undo. For an undoable note the caller fills deleted_ first, otherwise
// the link stays hidden.
void BypassSection::setNote(const QString& text, bool undoable) {
  if (!undoable) deleted_.reset();
  profileNote_ = text;
  note_->setText(text);
  note_->setVisible(!text.isEmpty());
  undo_->setVisible(undoable && deleted_.has_value());
}

void BypassSection::setLabelColumn(int width) {
  labelColumn_ = width;
  expandRow_->setContentsMargins(width + 12, 0, 0, 0);
  // Each domain row takes its left margin from labelColumn_ when it is built, so the rows are
  // rebuilt to pick up the new width.
  refresh(prefs_.config());
}

// The rows are kept and still rebuilt while hidden, so opening the list needs no refresh.
void BypassSection::setShowList(bool on) {
  showList_ = on;
  expand_->setText(on ? L("Collapse ▴") : L("Show list ▾"));
  addRow_->setVisible(on);
  rows_->setVisible(on);
}
