// What the bypass section's controls do: the list, the shared-list checkboxes and the profile
// operations.
#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "app/bypass/GlobalBypass.h"
#include "app/core/AtomicFile.h"
#include "app/core/L.h"
#include "app/ui/NorvaneStyle.h"
#include "app/core/PreferencesManager.h"
#include "app/settings/BypassSection.h"
#include "app/settings/SettingsParts.h"
#include "app/ui/Text.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/AccountForm.h"
#include "app/windows/ListForm.h"

namespace {

// A checkbox centred in its column, under the column's header. Its text is hidden by the
// column; the name says what it is for to a screen reader, the tip to the pointer.
QCheckBox* box(QHBoxLayout* line, const QString& objectName, bool on, int width, QWidget* parent,
               const QString& name, const QString& tip) {
  auto* cell = new QWidget(parent);
  cell->setFixedWidth(width);
  auto* h = new QHBoxLayout(cell);
  h->setContentsMargins(0, 0, 0, 0);
  auto* b = new QCheckBox(cell);
  b->setObjectName(objectName);
  b->setChecked(on);
  b->setAccessibleName(name);
  b->setToolTip(tip);
  h->addWidget(b, 0, Qt::AlignCenter);
  line->addWidget(cell);
  return b;
}

// A checkbox column is 64 wide, or as wide as its header where a translation is longer.
int columnWidth(const QString& header) {
  return std::max(64, QFontMetrics(NorvaneStyle::Font::caption()).horizontalAdvance(header) + 6);
}

// A column header. Headers sit on the row's bottom line, so a column's name lines up with the
// last line of a list name that wraps; a checkbox column's name is centred over its boxes.
QLabel* small(const QString& text, int width, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setFont(NorvaneStyle::Font::caption());
  if (width > 0) l->setFixedWidth(width);
  l->setWordWrap(true);
  l->setAlignment((width > 0 ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignBottom);
  return l;
}

// The page lays the new rows out over the next turns of the event loop and meanwhile has lost
// their height for a moment, which scrolls it to the top: the place is given back once the
// height is back, unless the user has scrolled in between.
void holdScroll(QScrollBar* bar, int value) {
  bar->setValue(value);
  auto held = std::make_shared<QList<QMetaObject::Connection>>();
  auto release = [held] {
    for (const QMetaObject::Connection& c : *held) QObject::disconnect(c);
  };
  *held << QObject::connect(bar, &QScrollBar::rangeChanged, bar,
                            [bar, value, release](int, int max) {
                              if (max < value) return;
                              bar->setValue(value);
                              release();
                            })
        << QObject::connect(bar, &QScrollBar::actionTriggered, bar, release);
  QTimer::singleShot(1000, bar, release);
}

}  // namespace

void BypassSection::refresh(const TunnelConfig& c) {
  const QString active = c.activeBypassProfile.value_or(QString());
  profile_->clear();
  profile_->addItem(L("No profile"), QString());
  for (const QString& n : c.bypassProfileNames()) profile_->addItem(n, n);
  const int at = profile_->findData(active);
  profile_->setCurrentIndex(at < 0 ? 0 : at);
  deleteAction_->setEnabled(c.activeBypassProfile.has_value());
  exportAction_->setEnabled(!c.bypassProfileNames().isEmpty());
  rebuildRows(c);
}

void BypassSection::rebuildRows(const TunnelConfig& c) {
  // A box ticked with Space rebuilds the rows under the keyboard: its successor takes the focus
  // back and the page stays where it was. Hidden with the focus, the box handed it on to the
  // next control, which the page scrolled into view.
  QString focused;
  if (QWidget* f = QApplication::focusWidget(); f && rows_->isAncestorOf(f)) {
    focused = f->objectName();
    f->clearFocus();
  }
  QScrollArea* page = nullptr;
  for (QWidget* p = parentWidget(); p && !page; p = p->parentWidget())
    page = qobject_cast<QScrollArea*>(p);
  const int scrolled = page ? page->verticalScrollBar()->value() : 0;
  // The rows may be rebuilt from inside one of their own checkboxes' signals: they leave the
  // section at once and are deleted once that signal has returned.
  while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  const std::optional<GlobalBypass::Column> column = GlobalBypass::column(c);
  const QStringList mine = c.bypassDomainsList();
  const QSet<QString> shared = column ? GlobalBypass::onList(c, column->country) : QSet<QString>{};
  QStringList shown = mine;
  // A domain unticked here stays listed, off, so a slip of the mouse is undone by ticking it.
  for (const QSet<QString>& more : {shared, QSet<QString>(unticked_.begin(), unticked_.end())})
    for (const QString& d : more)
      if (!shown.contains(d)) shown << d;
  std::sort(shown.begin(), shown.end());

  auto line = [this] {
    auto* w = new QWidget(rows_);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(labelColumn_ + 12, 0, 0, 0);
    h->setSpacing(0);
    rowsLayout_->addWidget(w);
    // Shown now, not on the layout's next turn: the focus may go to one of its boxes below.
    if (rows_->isVisible()) w->show();
    return h;
  };
  // New widgets join the end of the window's Tab order; the boxes go where they stand, after
  // the field and its Add button.
  QWidget* before = add_;
  auto inTabOrder = [&before](QWidget* w) {
    QWidget::setTabOrder(before, w);
    before = w;
  };
  const QString sharedHeader = column && column->canEdit ? L("Everyone") : L("Suggest");
  const int mineWidth = columnWidth(L("Mine"));
  const int sharedWidth = columnWidth(sharedHeader);
  const QString mineTip = L("Mine: your own list. Ticked domains go direct, outside the VPN.");
  QString sharedTip;
  if (column) {
    sharedTip = column->canEdit
                    ? L("Everyone: the ready-made list that everyone in %@ gets. You may edit it.",
                        column->countryName)
                    : L("Suggest: propose the domain for the ready-made list that everyone in %@ "
                        "gets. The administrator decides.",
                        column->countryName);
    // The list's title takes the whole width on a line of its own: squeezed beside the column
    // headers it wrapped into a tall block over the domains.
    QLabel* title =
        small(column->canEdit ? L("Everyone: the ready-made list “%@”", column->countryName)
                              : L("Suggest for the ready-made list “%@”", column->countryName),
              0, rows_);
    title->setObjectName(QStringLiteral("sharedListTitle"));
    title->setContentsMargins(0, 4, 0, 2);
    line()->addWidget(title, 1);
    // What the two columns mean, said once above them: the headers alone were a riddle.
    QLabel* help = small(mineTip + QLatin1Char(' ') + sharedTip, 0, rows_);
    help->setObjectName(QStringLiteral("columnsHelp"));
    help->setForegroundRole(QPalette::PlaceholderText);
    help->setContentsMargins(0, 0, 0, 4);
    line()->addWidget(help, 1);
    QHBoxLayout* h = line();
    h->addStretch(1);
    QLabel* mineHeader = small(L("Mine"), mineWidth, rows_);
    mineHeader->setToolTip(mineTip);
    QLabel* otherHeader = small(sharedHeader, sharedWidth, rows_);
    otherHeader->setToolTip(sharedTip);
    h->addWidget(mineHeader);
    h->addWidget(otherHeader);
  }
  const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  for (const QString& d : shown) {
    QHBoxLayout* h = line();
    // Read in its own script; the client gets the ASCII form, shown on hover.
    const QString readable = TunnelConfig::bypassHostForDisplay(d);
    auto* name = new QLabel(readable, rows_);
    name->setObjectName(QStringLiteral("domain:") + d);
    name->setFont(mono);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (readable != d) name->setToolTip(d);
    h->addWidget(name, 1);
    QCheckBox* m = box(h, QStringLiteral("mine:") + d, mine.contains(d), mineWidth, rows_,
                       L("Mine") + QStringLiteral(": ") + readable, mineTip);
    connect(m, &QCheckBox::clicked, this, [this, d](bool on) { setMine(d, on); });
    inTabOrder(m);
    if (column) {
      const bool onList = shared.contains(d);
      const bool suggested = GlobalBypass::suggested(c, column->country, d);
      QCheckBox* g = box(h, QStringLiteral("global:") + d,
                         column->canEdit ? onList : (onList || suggested), sharedWidth, rows_,
                         sharedHeader + QStringLiteral(": ") + readable, sharedTip);
      g->setEnabled(!globalBusy_.contains(d) && !(!column->canEdit && onList));
      connect(g, &QCheckBox::clicked, this, [this, d](bool on) { setGlobal(d, on); });
      inTabOrder(g);
    }
  }
  if (!focused.isEmpty())
    if (auto* again = rows_->findChild<QWidget*>(focused)) {
      // A shared-list box waits for the service, disabled: its row's own box holds the focus.
      if (!again->isEnabled())
        again = rows_->findChild<QWidget*>(QStringLiteral("mine:") + focused.section(':', 1));
      if (again) again->setFocus(Qt::OtherFocusReason);
      if (page) holdScroll(page->verticalScrollBar(), scrolled);
    }
}

void BypassSection::addBypassDomain() {
  const QString typed = newDomain_->text();
  if (typed.trimmed().isEmpty()) {
    newDomain_->clear();
    return;
  }
  const QString host = TunnelConfig::bypassHostName(typed);
  if (host.isEmpty()) {
    // What was typed stays in the field to be corrected.
    ui::showError(domainError_, L("This is not a domain name. Type one like ozon.ru"));
    newDomain_->setFocus();
    return;
  }
  newDomain_->clear();
  const QStringList list = prefs_.config().bypassDomainsList();
  if (list.contains(host)) return;
  edit([&](TunnelConfig& c) { c.setBypassDomainsList(list + QStringList{host}); });
}

void BypassSection::setMine(const QString& domain, bool on) {
  QStringList list = prefs_.config().bypassDomainsList();
  if (on && list.contains(domain)) return;
  if (on) {
    list << domain;
    unticked_.removeAll(domain);
  } else {
    list.removeAll(domain);
    if (!unticked_.contains(domain)) unticked_ << domain;
  }
  edit([&](TunnelConfig& c) { c.setBypassDomainsList(list); });
}

void BypassSection::setGlobal(const QString& domain, bool on) {
  const std::optional<GlobalBypass::Column> column = GlobalBypass::column(prefs_.config());
  if (!column || globalBusy_.contains(domain)) return;
  globalBusy_.insert(domain);
  refresh(prefs_.config());
  QPointer<BypassSection> self(this);
  auto task = [](QPointer<BypassSection> self, GlobalBypass::Column column, QString domain, bool on,
                 PreferencesManager* prefs) -> QCoro::Task<void> {
    const bool ok = co_await GlobalBypass::set(column, domain, on, prefs);
    if (!self) co_return;
    if (!ok)
      self->setNote(L("That did not go through. Check the connection and try again."));
    else if (!column.canEdit && on)
      self->setNote(L("Suggested — the administrator decides."));
    self->globalBusy_.remove(domain);
    self->refresh(self->prefs_.config());
    emit self->globalChangeDone(domain);
  };
  task(self, *column, domain, on, &prefs_);
}

void BypassSection::chooseProfile(const QString& name) {
  const TunnelConfig now = prefs_.config();
  const bool named = !name.isEmpty() && now.bypassProfiles && now.bypassProfiles->contains(name);
  // Another list is shown now: what was unticked belonged to the one before.
  if (named) unticked_.clear();
  edit([&](TunnelConfig& c) {
    if (named) {
      c.activeBypassProfile = name;
      c.setBypassDomainsList(c.bypassProfiles->value(name));
    } else {
      c.activeBypassProfile.reset();
    }
  });
  setNote(QString());
  if (named) AccessHooks::reconnectIfRunning();
}

void BypassSection::openSaveProfile() {
  if (!saveDialog_) {
    auto* d = new ListForm::PromptDialog(
        {L("Save profile"),
         L("The list below is saved under this name. Pick the profile on your next trip and the "
           "list comes back."),
         L("e.g. Russia"), QString(), L("Save"), true, false},
        window());
    d->setObjectName(QStringLiteral("saveProfileDialog"));
    d->acceptButton()->setObjectName(QStringLiteral("saveProfile"));
    profileName_ = d->field();
    profileName_->setObjectName(QStringLiteral("profileName"));
    connect(d, &QDialog::accepted, this, &BypassSection::saveProfile);
    saveDialog_ = d;
  }
  profileName_->setText(prefs_.config().activeBypassProfile.value_or(QString()));
  saveDialog_->open();
}

void BypassSection::saveProfile() {
  bool saved = false;
  edit([&](TunnelConfig& c) { saved = c.saveBypassProfile(profileName_->text()); });
  if (saved) setNote(QString());
}

void BypassSection::deleteProfile() {
  const TunnelConfig now = prefs_.config();
  if (!now.activeBypassProfile) return;
  const QString name = *now.activeBypassProfile;
  deleted_ =
      std::make_pair(name, now.bypassProfiles ? now.bypassProfiles->value(name) : QStringList{});
  edit([&](TunnelConfig& c) { c.deleteBypassProfile(name); });
  setNote(L("Profile “%@” deleted.", name), true);
}

void BypassSection::undoDelete() {
  if (!deleted_) return;
  const auto [name, domains] = *deleted_;
  // Saving the name again stamps it, which also lifts its deletion mark on every device.
  edit([&](TunnelConfig& c) {
    c.setBypassDomainsList(domains);
    c.saveBypassProfile(name);
  });
  setNote(QString());
}

void BypassSection::exportProfiles() {
  const QString path = fileDialogs().save(window(), QStringLiteral("norvane-profiles.json"));
  if (path.isEmpty()) return;
  const TunnelConfig c = prefs_.config();
  if (!writeFileAtomically(path, c.exportBypassProfiles()))
    setNote(L("Export failed: %@", L("The file could not be written.")));
  else
    setNote(L("Profiles exported: %d", int(c.bypassProfileNames().size())));
}

void BypassSection::importProfiles() {
  const QString path = fileDialogs().open(window());
  if (path.isEmpty()) return;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    setNote(L("Import failed: %@", f.errorString()));
    return;
  }
  const QByteArray bytes = f.readAll();
  TunnelConfig c = prefs_.config();
  auto r = c.importBypassProfiles(bytes);
  prefs_.setConfig(c);
  if (const int* n = std::get_if<int>(&r))
    setNote(L("Profiles imported: %d", *n));
  else
    setNote(L("Import failed: %@", describe(std::get<BypassProfileFile::Failure>(r))));
}
