#include "app/settings/SettingsView.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>

#include "app/bypass/BypassHooks.h"
#include "app/core/AppLanguage.h"
#include "app/core/L.h"
#include "app/core/NetworkOption.h"
#include "app/core/NorvaneStyle.h"
#include "app/core/NotificationCenter.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/settings/BypassSection.h"
#include "app/settings/SettingsChecks.h"
#include "app/settings/SettingsParts.h"
#include "app/ui/ListRow.h"
#include "app/ui/ScrollPage.h"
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

  buildLanguage(page);
  QVBoxLayout* bypassCard = group(page, QStringLiteral("Bypass VPN"), content);
  bypass_ = new BypassSection(prefs_, content);
  bypassCard->addWidget(bypass_);
  buildConnection(page);
  buildAdvanced(page);
  buildRouting(page);
  buildProxy(page);
  page->addStretch();
  bypass_->setLabelColumn(fitLabelColumn(content));

  connect(&prefs_, &PreferencesManager::configWillChange, this, &SettingsView::refresh);
  connect(&TunnelStatus::shared(), &TunnelStatus::changed, this,
          [this] { refresh(prefs_.config()); });
  refresh(prefs_.config());
}

void SettingsView::edit(const Edit& change) {
  TunnelConfig c = prefs_.config();
  change(c);
  prefs_.setConfig(c);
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
