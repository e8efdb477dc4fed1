#include "app/settings/SettingsView.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <algorithm>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>

#include "app/bypass/BypassHooks.h"
#include "app/core/AppLanguage.h"
#include "app/core/L.h"
#include "app/core/NetworkOption.h"
#include "app/ui/NorvaneStyle.h"
#include "app/core/NotificationCenter.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/settings/BypassSection.h"
#include "app/settings/SettingsChecks.h"
#include "app/settings/SettingsParts.h"
#include "app/ui/ListRow.h"
#include "app/ui/Form.h"
#include "app/ui/ScrollPage.h"
#include "app/ui/Text.h"
#include "app/ui/WheelSafe.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/ListForm.h"

using namespace SettingsParts;

QString SettingsView::windowTitle() { return L("Norvane Tunnel — Settings"); }

SettingsView::SettingsView(QWidget* parent, PreferencesManager* prefs)
    : QWidget(parent), prefs_(prefs ? *prefs : PreferencesManager::shared()) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget;
  auto* page = new QVBoxLayout(content);
  page->setContentsMargins(0, 12, 0, 12);
  page->setSpacing(0);
  auto* scroll = new ui::ScrollPage(content, this);
  scroll->setObjectName(QStringLiteral("scroll"));
  outer->addWidget(scroll);
  page_ = page;

  // Settings that could not be read at start: said where the settings are.
  if (const QString notice = prefs_.loadNotice(); !notice.isEmpty()) {
    QLabel* n = ui::errorLine(content);
    n->setObjectName(QStringLiteral("loadNotice"));
    n->setContentsMargins(16, 8, 16, 0);
    ui::showError(n, notice);
    page->addWidget(n);
  }
  saveError_ = ui::errorLine(content);
  saveError_->setObjectName(QStringLiteral("saveError"));
  saveError_->setContentsMargins(16, 0, 16, 7);

  buildLanguage(page);
  QVBoxLayout* bypassCard = group(page, QStringLiteral("Bypass VPN"), content);
  rowHosts_ << bypassCard;
  bypass_ = new BypassSection(prefs_, content);
  bypassCard->addWidget(bypass_);
  buildConnection(page);
  buildAdvanced(page);
  buildRouting(page);
  buildProxy(page);
  page->addStretch();
  advancedRoom_ = new QWidget(content);
  advancedRoom_->setObjectName(QStringLiteral("advancedRoom"));
  advancedRoom_->setFixedHeight(0);
  page->addWidget(advancedRoom_);
  scroll_ = scroll;
  bypass_->setLabelColumn(fitLabelColumn(content));

  rowHosts_ << cards_;
  connect(&prefs_, &PreferencesManager::configWillChange, this, &SettingsView::refresh);
  connect(&prefs_, &PreferencesManager::saved, this, [this](bool ok, const QString& reason) {
    if (ok)
      ui::showError(saveError_, std::nullopt);
    else
      showSaveError(reason);
  });
  connect(&TunnelStatus::shared(), &TunnelStatus::changed, this,
          [this] { refresh(prefs_.config()); });
  refresh(prefs_.config());
}

void SettingsView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  keepRoomForAdvanced();
}

void SettingsView::keepRoomForAdvanced() {
  if (!advancedRoom_) return;
  int room = 0;
  if (!showAdvanced_) {
    QWidget* content = page_->parentWidget();
    const int width = std::max(content->width(), windowSize().width());
    // The body is a card 12 points in from each side of the page.
    const int rows = advancedBody_->hasHeightForWidth()
                         ? advancedBody_->heightForWidth(width - 24)
                         : advancedBody_->sizeHint().height();
    const int need = (content->hasHeightForWidth() ? content->heightForWidth(width)
                                                   : content->sizeHint().height()) -
                     advancedRoom_->height();
    // What the window puts around the page (nothing until it is laid out).
    const int around =
        isVisible() ? std::max(0, window()->height() - static_cast<QScrollArea*>(scroll_)
                                                           ->viewport()
                                                           ->height())
                    : 0;
    // The most the window's inside can get, frame or not: guessing the window manager's frame
    // short would leave the window a few pixels to grow (and move) by when Advanced opens.
    QScreen* sc = screen();
    const int most = sc ? sc->availableGeometry().height() : ui::heightRoom(window());
    room = std::clamp(most - around - need, 0, std::max(rows, 0));
  }
  if (advancedRoom_->height() != room) advancedRoom_->setFixedHeight(room);
}

void SettingsView::edit(const Edit& change) {
  TunnelConfig c = prefs_.config();
  change(c);
  QPointer<QWidget> before = editedBy_;
  editedBy_ = qobject_cast<QWidget*>(sender());
  prefs_.setConfig(c);
  editedBy_ = before;
}

void SettingsView::showSaveError(const QString& reason) {
  // The control the edit came from; for one made elsewhere in the window (the bypass
  // section), the control that has the focus.
  QWidget* at = editedBy_ ? editedBy_.data() : window()->focusWidget();
  if (at && !isAncestorOf(at)) at = nullptr;
  // The row of that control: the card's own child that holds it.
  QVBoxLayout* host = nullptr;
  QWidget* rowBox = nullptr;
  for (QVBoxLayout* card : rowHosts_) {
    for (QWidget* w = at; w && !host; w = w->parentWidget())
      if (w->parentWidget() == card->parentWidget() && card->indexOf(w) >= 0) {
        host = card;
        rowBox = w;
      }
    if (host) break;
  }
  if (QWidget* old = saveError_->parentWidget(); old && old->layout())
    old->layout()->removeWidget(saveError_);
  auto* column = rowBox ? qobject_cast<QVBoxLayout*>(rowBox->layout()) : nullptr;
  if (column && column->count() > 1) {
    // Above the row's divider, so it reads as part of the row.
    saveError_->setParent(rowBox);
    column->insertWidget(column->count() - 1, saveError_);
  } else if (host) {
    saveError_->setParent(host->parentWidget());
    host->insertWidget(host->indexOf(rowBox) + 1, saveError_);
  } else {
    saveError_->setParent(page_->parentWidget());
    page_->insertWidget(0, saveError_);
  }
  ui::showError(saveError_,
                L("Not saved: %@. The setting shows what is stored.", reason));
}

QLineEdit* SettingsView::textField(const char* name, const QString& placeholder,
                                   std::function<QString(const TunnelConfig&)> get,
                                   std::function<void(TunnelConfig&, const QString&)> set,
                                   bool secret) {
  auto* e = new QLineEdit;
  e->setObjectName(QLatin1String(name));
  e->setPlaceholderText(placeholder);
  if (secret) e->setEchoMode(QLineEdit::Password);
  connect(e, &QLineEdit::textEdited, this,
          [this, set](const QString& t) { edit([&](TunnelConfig& c) { set(c, t); }); });
  // Only a differing value is written back, so the caret stays where the user types.
  refreshers_.push_back([e, get](const TunnelConfig& c) {
    const QString v = get(c);
    if (e->text() == v) return;
    e->setText(v);
    // A value longer than the field reads from its start, not scrolled to its end.
    e->setCursorPosition(0);
  });
  return e;
}

QCheckBox* SettingsView::bindToggle(QCheckBox* box, std::function<bool(const TunnelConfig&)> get,
                                    std::function<void(TunnelConfig&, bool)> set) {
  connect(box, &QCheckBox::clicked, this,
          [this, set](bool on) { edit([&](TunnelConfig& c) { set(c, on); }); });
  refreshers_.push_back([box, get](const TunnelConfig& c) { box->setChecked(get(c)); });
  return box;
}

QComboBox* SettingsView::picker(const char* name,
                                const QList<std::pair<QString, QString>>& choices) {
  auto* box = new ui::ComboBox;
  box->setObjectName(QLatin1String(name));
  for (const auto& [title, value] : choices) box->addItem(title, value);
  return box;
}

void SettingsView::buildLanguage(QVBoxLayout* page) {
  QVBoxLayout* card = group(page, QStringLiteral("Language"), this);
  cards_ << card;
  QComboBox* lang = picker("language", {{L("System"), QStringLiteral("system")},
                                        {L("English"), QStringLiteral("en")},
                                        {QStringLiteral("Русский"), QStringLiteral("ru")}});
  const int at = lang->findData(AppLanguage::preference());
  lang->setCurrentIndex(at < 0 ? 0 : at);
  connect(lang, &QComboBox::activated, this,
          [this, lang](int i) { chooseLanguage(lang->itemData(i).toString()); });
  row(card, QStringLiteral("Language"), lang);
}

void SettingsView::chooseLanguage(const QString& code) {
  if (code == AppLanguage::preference()) return;
  // The new language rebuilds this view (LocalizedRoot), so the change happens after the
  // picker's own signal has returned.
  QTimer::singleShot(0, qApp, [code] {
    Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), code);
    NotificationCenter::defaultCenter().post(AppLanguage::didChange);
  });
}

void SettingsView::buildConnection(QVBoxLayout* page) {
  QVBoxLayout* card = group(page, QStringLiteral("Connection"), this);
  cards_ << card;
  QLineEdit* server = textField(
      "server", QStringLiteral("vpn.norvane.example:8446"),
      [](const TunnelConfig& c) { return c.server; },
      [](TunnelConfig& c, const QString& v) { c.server = v; });
  QWidget* serverRow = row(card, QStringLiteral("Server"), server);
  QLineEdit* socks = textField(
      "socksAddr", QStringLiteral("127.0.0.1:1080"),
      [](const TunnelConfig& c) { return c.socksAddr; },
      [](TunnelConfig& c, const QString& v) { c.socksAddr = v; });
  socksRow_ = row(card, QStringLiteral("SOCKS listen"), socks);
  // Shown always: it is where the SOCKS-mode client will listen, so it has to be editable
  // before that client runs (while connected it is locked like the server).
  locked_ << server << socks;
  lockedNotes_ << lockedNote(card);
  (void)serverRow;

  network_ = picker("network", {});
  connect(network_, &QComboBox::activated, this,
          [this](int i) { chooseNetwork(network_->itemData(i).toString()); });
  networkRow_ = row(card, QStringLiteral("Network"), network_);
  // How this device signs in belongs with the server it signs in to, not with routing.
  QCheckBox* keyFirst = bindToggle(
      toggleRow(card, "keyFirst", QStringLiteral("Sign in with device key")),
      [](const TunnelConfig& c) { return c.keyFirst; },
      [](TunnelConfig& c, bool on) { c.keyFirst = on; });
  QLabel* keyNote = toggleNote(
      keyFirst, L("Signs in with this device's own key — no password or token."), "keyFirstNote");
  refreshers_.push_back([keyNote](const TunnelConfig& c) { keyNote->setVisible(c.keyFirst); });
  refreshers_.push_back([this](const TunnelConfig& c) {
    const QList<NetworkOption> list =
        NetworkOption::listFromJson(c.networksJSON.toUtf8()).value_or(QList<NetworkOption>{});
    networkRow_->setVisible(!list.isEmpty());
    network_->clear();
    network_->addItem(L("No network (default)"), QString());
    for (const NetworkOption& n : list) {
      const QString name = n.name.isEmpty() ? n.id : n.name;
      network_->addItem(ui::shortName(name), n.id);
      network_->setItemData(network_->count() - 1, name, Qt::ToolTipRole);
    }
    const int at = network_->findData(c.networkId);
    network_->setCurrentIndex(at < 0 ? 0 : at);
  });
}

void SettingsView::chooseNetwork(const QString& id) {
  if (id == prefs_.config().networkId) return;
  if (networkPrompt_) networkPrompt_->reject();
  if (!TunnelStatus::shared().connected()) return switchNetwork(id);
  // A switch restarts the tunnel and drops every open connection: asked first.
  const int at = network_->findData(id);
  auto* d = new ListForm::PromptDialog(
      {L("Switch to “%@”?", at < 0 ? id : network_->itemText(at)),
       L("The tunnel reconnects to change the network: open connections drop."), {}, {},
       L("Switch Network"), false, false},
      this);
  d->setObjectName(QStringLiteral("networkPrompt"));
  d->setAttribute(Qt::WA_DeleteOnClose);
  networkPrompt_ = d;
  connect(d, &QDialog::finished, this, [this, id](int result) {
    networkPrompt_ = nullptr;  // answered; the dialog goes on its own
    if (result == QDialog::Accepted)
      switchNetwork(id);
    else
      refresh(prefs_.config());  // the picker shows the stored network again
  });
  d->open();
}

void SettingsView::switchNetwork(const QString& id) {
  if (id == prefs_.config().networkId) return;
  edit([&](TunnelConfig& c) {
    if (id.isEmpty())
      c.selectDefault();
    else
      c.rememberJoinedNetwork(id, QString(), QString());
  });
  AccessHooks::reconnectIfRunning();
}
