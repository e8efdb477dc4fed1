// The Advanced, Routing and Proxy parts of the settings view, and its refresh.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QThreadPool>
#include <QToolButton>
#include <QUrl>

#include "app/bypass/BypassHooks.h"
#include "app/core/L.h"
#include "app/ui/NorvaneStyle.h"
#include "app/core/PreferencesManager.h"
#include "app/settings/BypassSection.h"
#include "app/settings/SettingsChecks.h"
#include "app/settings/SettingsParts.h"
#include "app/settings/SettingsView.h"
#include "app/ui/Buttons.h"
#include "app/ui/Text.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/AccountForm.h"
#include "platform/runner.h"

using namespace SettingsParts;

namespace {

// A caption under the switch it explains that shows only while the condition holds.
template <class Refreshers>
void noteWhile(Refreshers& refreshers, QCheckBox* toggle, const QString& text, const char* name,
               std::function<bool(const TunnelConfig&)> when) {
  // The caption is made once and never rebuilt; only its visibility changes. Because the condition
  // is read from the config given to refresh, the caption follows the settings and not the click
  // itself.
  QLabel* n = toggleNote(toggle, text, name);
  // The refresher outlives this call, so it holds its own copies of the label pointer and the
  // condition.
  refreshers.push_back([n, when](const TunnelConfig& c) { n->setVisible(when(c)); });
}

}  // namespace

bool SettingsView::advancedShown() const { return showAdvanced_; }

// The toggle is not checkable, so showAdvanced_ alone holds the open or closed state; the arrow,
// the body and the spare room are all set from it here.
void SettingsView::setAdvancedShown(bool on) {
  showAdvanced_ = on;
  advancedToggle_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
  // The room first: the rows then take it, and the page keeps its height.
  if (on) {
    // The spacer is null while buildAdvanced runs, as the constructor creates it after all the
    // groups.
    if (advancedRoom_) advancedRoom_->setFixedHeight(0);
    advancedBody_->setVisible(true);
  } else {
    // Hide the body before measuring. keepRoomForAdvanced takes the page's height without the
    // spacer, and visible rows would be counted in it. With 1000 points of screen, 40 around the
    // page, 700 needed and rows of 400, the room is 1000 - 40 - 700 = 260, capped at 400.
    advancedBody_->setVisible(false);
    keepRoomForAdvanced();
  }
}

// Each control here is built in two halves: a handler that writes the user's change through
// edit(), and a refresher that reads the value back from the config. Nothing is filled in during
// the build; the refresh at the end of the constructor does that.
void SettingsView::buildAdvanced(QVBoxLayout* page) {
  advancedToggle_ = new QToolButton(this);
  advancedToggle_->setObjectName(QStringLiteral("advancedToggle"));
  advancedToggle_->setText(L("Advanced (auto-configured)"));
  advancedToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // A disclosure label, not a button: no frame or pressed look whether open or closed.
  advancedToggle_->setAutoRaise(true);
  QColor label = palette().color(QPalette::WindowText);
  // The alpha has to survive in the style sheet, hence HexArgb below: black at 0.6 becomes
  // #99000000, while the plain name would drop the alpha.
  label.setAlphaF(0.6f);
  advancedToggle_->setStyleSheet(
      QStringLiteral("QToolButton { border: none; padding: 0; color: %1; }")
          .arg(label.name(QColor::HexArgb)));
  advancedToggle_->setCursor(Qt::PointingHandCursor);
  QFont f = NorvaneStyle::Font::caption();
  f.setWeight(QFont::DemiBold);
  advancedToggle_->setFont(f);
  auto* head = new QHBoxLayout;
  head->setContentsMargins(16, 20, 16, 4);
  head->addWidget(advancedToggle_);
  head->addStretch();
  page->addLayout(head);
  // advancedBody_ receives the card's widget, which is what opening and closing shows or hides.
  // The toggle sits in the page's own layout, outside that widget, so it stays visible when the
  // body is hidden.
  QVBoxLayout* card = SettingsParts::card(page, this, &advancedBody_);
  // Membership in cards_ gets the card tidied on each refresh. The constructor also copies the
  // list to rowHosts_ after the build methods have run, which lets a save error appear beside the
  // row it concerns.
  cards_ << card;
  connect(advancedToggle_, &QToolButton::clicked, this,
          [this] { setAdvancedShown(!showAdvanced_); });

  QLabel* intro =
      note(card, L("Set automatically by the server after Sign In. Only edit these by hand "
                   "for a manual/no-login setup (e.g. a static key with no auth-service)."));
  intro->setContentsMargins(16, 8, 16, 4);
  lockedNotes_ << lockedNote(card);

  // The final true masks the text as a password. Every keystroke goes through edit(), whether or
  // not the key is complete; the hint below only warns and does not hold the value back.
  QLineEdit* key = textField(
      "keyHex", L("64 hex chars"), [](const TunnelConfig& c) { return c.keyHex; },
      [](TunnelConfig& c, const QString& v) { c.keyHex = v; }, true);
  row(card, QStringLiteral("Encryption key"), key);
  // A warning attaches to the card's last row, so it has to be made right after the row it belongs
  // to and before the next one is added.
  QLabel* keyWarn = warning(card, "keyHint");
  QLineEdit* token = textField(
      "token", QString(), [](const TunnelConfig& c) { return c.token; },
      [](TunnelConfig& c, const QString& v) { c.token = v; }, true);
  row(card, QStringLiteral("Token"), token);
  QLineEdit* port = textField(
      "authProxyPort", L("optional"),
      [](const TunnelConfig& c) { return c.authProxyPort.value_or(QString()); },
      [](TunnelConfig& c, const QString& v) {
        // An emptied field is stored as no value, not as an empty string. The getter maps no value
        // back to empty text, so the refresher sees no difference and leaves the field alone.
        c.authProxyPort = v.isEmpty() ? std::nullopt : std::optional<QString>(v);
      });
  row(card, QStringLiteral("Auth Proxy Port"), port);
  QLabel* portWarn = warning(card, "portHint");
  refreshers_.push_back([=](const TunnelConfig& c) {
    token->setPlaceholderText(c.keySession ? L("not needed — signed in with device key")
                                           : L("accessToken from auth-service"));
    showWarning(keyWarn, SettingsChecks::keyHint(c.keyHex));
    showWarning(portWarn, SettingsChecks::portHint(c.authProxyPort.value_or(QString())));
  });

  QComboBox* transport = picker("transport", {{"TCP", "tcp"},
                                              {"WS", "ws"},
                                              {"HTTP2", "http2"},
                                              {"QUIC", "quic"},
                                              {"QUIC+TCP", "quic+tcp"},
                                              {"REALITY", "reality"}});
  // activated fires only for a choice made by the user, so the setCurrentIndex calls in the
  // refresher below do not write back to the config.
  connect(transport, &QComboBox::activated, this, [this, transport](int i) {
    edit([&](TunnelConfig& c) { c.transport = transport->itemData(i).toString(); });
  });
  row(card, QStringLiteral("Transport"), transport);
  QComboBox* obfs = picker(
      "obfs",
      {{L("None"), "none"}, {"Padding", "padding"}, {"Adaptive", "adaptive"}, {"Noise", "noise"}});
  connect(obfs, &QComboBox::activated, this, [this, obfs](int i) {
    const QString v = obfs->itemData(i).toString();
    // Choosing the value already stored must not mark it as a manual choice, so this returns
    // before obfsManual is touched.
    if (v == prefs_.config().obfs) return;
    edit([&](TunnelConfig& c) { c.obfs = v; });
    // edit() starts from a fresh copy of the stored config, so this second change builds on
    // whatever the first one left there.
    edit([](TunnelConfig& c) { c.obfsManual = true; });
  });
  row(card, QStringLiteral("Obfs"), obfs);

  QCheckBox* tls = bindToggle(
      toggleRow(card, "tlsEnabled", QStringLiteral("TLS")),
      [](const TunnelConfig& c) { return c.tlsEnabled; },
      [](TunnelConfig& c, bool on) { c.tlsEnabled = on; });
  QCheckBox* skip = bindToggle(
      toggleRow(card, "tlsSkipVerify", QStringLiteral("Skip TLS verification (dev only)")),
      [](const TunnelConfig& c) { return c.tlsSkipVerify; },
      [](TunnelConfig& c, bool on) { c.tlsSkipVerify = on; });
  QLineEdit* pub = textField(
      "realityPublicKey", L("server's X25519 public key"),
      [](const TunnelConfig& c) { return c.realityPublicKey; },
      [](TunnelConfig& c, const QString& v) { c.realityPublicKey = v; });
  QWidget* pubRow = row(card, QStringLiteral("Public key"), pub);
  QLineEdit* sid = textField(
      "realityShortID", L("hex, up to 8 bytes"),
      [](const TunnelConfig& c) { return c.realityShortID; },
      [](TunnelConfig& c, const QString& v) { c.realityShortID = v; });
  QWidget* sidRow = row(card, QStringLiteral("Short ID"), sid);
  QLabel* sidWarn = warning(card, "shortIdHint");
  QLineEdit* sni = textField(
      "realityServerName", L("SNI, e.g. ") + QStringLiteral("www.microsoft.com"),
      [](const TunnelConfig& c) { return c.realityServerName; },
      [](TunnelConfig& c, const QString& v) { c.realityServerName = v; });
  QWidget* sniRow = row(card, QStringLiteral("Server name"), sni);
  QComboBox* fp = picker("realityFingerprint",
                         {{"Chrome", "chrome"}, {"Firefox", "firefox"}, {"Safari", "safari"}});
  connect(fp, &QComboBox::activated, this, [this, fp](int i) {
    edit([&](TunnelConfig& c) { c.realityFingerprint = fp->itemData(i).toString(); });
  });
  QWidget* fpRow = row(card, QStringLiteral("Fingerprint"), fp);
  // refresh disables these while connected. The controls added below, from the rotation switch on,
  // are not in the list and stay editable during a connection.
  locked_ << key << token << port << transport << obfs << tls << skip << pub << sid << sni << fp;
  refreshers_.push_back([=](const TunnelConfig& c) {
    // findData gives -1 for a value the picker does not offer, and max turns that into 0, the
    // first entry: "quic" selects index 3, an unknown transport shows TCP. This changes only the
    // display; the stored value stays until the user picks an entry.
    transport->setCurrentIndex(std::max(0, transport->findData(c.transport)));
    obfs->setCurrentIndex(std::max(0, obfs->findData(c.obfs)));
    fp->setCurrentIndex(std::max(0, fp->findData(c.realityFingerprint)));
    const bool reality = c.transport == QLatin1String("reality");
    // The switch's parent is hidden rather than the switch, so that its label goes with it.
    tls->parentWidget()->setVisible(!reality);
    skip->parentWidget()->setVisible(!reality);
    for (QWidget* w : {pubRow, sidRow, sniRow, fpRow}) w->setVisible(reality);
    // Outside REALITY the hint gets empty text, which hides it; otherwise a bad short ID stored
    // earlier would leave a warning with no field above it.
    showWarning(sidWarn, reality ? SettingsChecks::shortIdHint(c.realityShortID) : QString());
  });

  QCheckBox* rotate = bindToggle(
      toggleRow(card, "rotateConns", QStringLiteral("Rotate connections")),
      [](const TunnelConfig& c) { return c.rotateConns; },
      [](TunnelConfig& c, bool on) { c.rotateConns = on; });
  // This note has no refresher, unlike those made with noteWhile, so it also explains the switch
  // while it is off.
  toggleNote(rotate,
             L("Replaces the connection to the server every 10–30 minutes while in use, so it "
               "never looks like one endless session. The tunnel stays up."),
             "rotateNote");
  row(card, QStringLiteral("Coord URL"),
      textField(
          "coordURL", QStringLiteral("http://coord.norvane.example:9998"),
          [](const TunnelConfig& c) { return c.coordURL; },
          [](TunnelConfig& c, const QString& v) { c.coordURL = v; }));
  QCheckBox* routes = bindToggle(
      toggleRow(card, "allowManagedRoutes", QStringLiteral("Apply Coord Routes")),
      [](const TunnelConfig& c) { return c.allowManagedRoutes; },
      [](TunnelConfig& c, bool on) { c.allowManagedRoutes = on; });
  noteWhile(refreshers_, routes,
            L("Routes pushed by the coord server will be applied (requires root)."), "routesNote",
            [](const TunnelConfig& c) { return c.allowManagedRoutes; });
  // With no spacer yet, this only hides the body and sets the arrow; the room is first measured in
  // showEvent.
  setAdvancedShown(false);
}

void SettingsView::buildRouting(QVBoxLayout* page) {
  QVBoxLayout* card = group(page, QStringLiteral("Routing"), this);
  cards_ << card;
  QCheckBox* killSwitch = bindToggle(
      toggleRow(card, "killSwitch", QStringLiteral("Kill Switch")),
      [](const TunnelConfig& c) { return c.killSwitch; },
      [](TunnelConfig& c, bool on) { c.killSwitch = on; });
  noteWhile(refreshers_, killSwitch,
            L("Blocks all non-VPN traffic if the tunnel drops (TUN mode, requires root)."),
            "killSwitchNote", [](const TunnelConfig& c) { return c.killSwitch; });
  QCheckBox* trackers = bindToggle(
      toggleRow(card, "blockTrackers", QStringLiteral("Block Trackers")),
      [](const TunnelConfig& c) { return c.blockTrackersEnabled(); },
      [](TunnelConfig& c, bool on) { c.blockTrackers = on; });
  noteWhile(refreshers_, trackers,
            L("Blocks known tracker/analytics domains at the DNS level. Only takes effect if the "
              "server has this feature enabled."),
            "blockTrackersNote", [](const TunnelConfig& c) { return c.blockTrackersEnabled(); });
}

void SettingsView::buildProxy(QVBoxLayout* page) {
  // proxy_ receives the whole section, header included, so refresh can hide the group in one call.
  QVBoxLayout* card = group(page, QStringLiteral("Proxy"), this, &proxy_);
  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);
  // The links draw their text 2 points in from their edge; the plain label takes the same
  // inset so that both lines start at the row's 12-point inset.
  constexpr int kLinkPadding = 2;
  // The left margin is 12 - 2 = 10; the 2 points inside each line bring the text to 12.
  col->setContentsMargins(12 - kLinkPadding, 7, 12, 7);
  col->setSpacing(4);
  auto* h = new QHBoxLayout;
  h->setSpacing(6);
  auto* label = ui::caption(L("System proxy address:"), body);
  label->setFont(font());
  label->setWordWrap(false);
  label->setContentsMargins(kLinkPadding, 0, 0, 0);
  h->addWidget(label);
  proxyAddress_ = new QLabel(body);
  proxyAddress_->setObjectName(QStringLiteral("proxyAddress"));
  proxyAddress_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  proxyAddress_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  h->addWidget(proxyAddress_);
  h->addSpacing(10);
  QPushButton* copy = ui::linkButton(QStringLiteral("copyProxy"), L("Copy"), body);
  // The address is read at the click, so an edit made since the view was built is what gets
  // copied.
  connect(copy, &QPushButton::clicked, this,
          [this] { QApplication::clipboard()->setText(prefs_.config().socksAddr); });
  h->addWidget(copy);
  h->addStretch();
  col->addLayout(h);
  QPushButton* open = ui::linkButton(QStringLiteral("openProxies"),
                                              L("Open System Settings → Network → Proxies"), body);
  // `open` hands the preferences URL to the system, which shows its own proxy settings; it
  // runs off the main thread, as starting a settings program may take a moment. A desktop can
  // hold the proxy setting without a window to show it (GNOME's settings without its control
  // centre): then the card says so, and the button, which cannot work, goes.
  connect(open, &QPushButton::clicked, this, [this] {
    // The view can be destroyed while the command runs, for example by a language change that
    // rebuilds it. The task therefore carries a QPointer, which is tested only back on the main
    // thread.
    QThreadPool::globalInstance()->start([self = QPointer<SettingsView>(this)] {
      nv::platform::Command cmd;
      cmd.name = "/usr/bin/open";
      cmd.args = {"x-apple.systempreferences:com.apple.preference.network"};
      if (!nv::platform::DefaultRunner().Run(cmd).err) return;
      // Widgets may be touched only on the main thread; qApp lives there, so the call is queued to
      // it from the worker.
      QMetaObject::invokeMethod(qApp, [self] {
        if (!self) return;
        self->proxyNoWindow_ = true;
        self->refresh(self->prefs_.config());
      });
    });
  });
  openProxies_ = open;
  // Both captions start empty because their texts depend on the tunnel's state and the address;
  // refresh fills them in.
  proxyByHand_ = ui::caption(QString(), body);
  proxyByHand_->setObjectName(QStringLiteral("proxyByHand"));
  proxyByHand_->setContentsMargins(kLinkPadding, 0, 0, 0);
  col->addWidget(proxyByHand_);
  proxyNoWindowNote_ = ui::caption(QString(), body);
  proxyNoWindowNote_->setObjectName(QStringLiteral("proxyNoWindow"));
  proxyNoWindowNote_->setContentsMargins(kLinkPadding, 0, 0, 0);
  col->addWidget(proxyNoWindowNote_);
  auto* openLine = new QHBoxLayout;
  openLine->addWidget(open);
  openLine->addStretch();
  col->addLayout(openLine);
  card->addWidget(body);
}

// Runs at the end of construction, on config and tunnel status changes, and when a network switch
// is declined. It uses the widgets of every group, so all build methods must have run first.
void SettingsView::refresh(const TunnelConfig& c) {
  for (const auto& r : refreshers_) r(c);
  const TunnelStatus& t = TunnelStatus::shared();
  for (QWidget* w : locked_) w->setEnabled(!t.connected());
  for (QLabel* n : lockedNotes_) n->setVisible(t.connected());
  proxy_->setVisible(t.socksActive());
  proxyAddress_->setText(c.socksAddr);
  // Which of the two it was: a system without the setting, or one whose setting could not be
  // written (a full home), where the fix is room on the disk, not a setting elsewhere.
  const QString unwritten = t.systemProxyUnwritten();
  proxyByHand_->setText(
      unwritten.isEmpty()
          ? L("This system has no proxy setting to switch: set the SOCKS5 proxy above by hand in "
              "each application.")
          : L("The system proxy setting could not be saved (%@): set the SOCKS5 proxy above by "
              "hand in each application.",
              unwritten));
  // Exactly one of three things shows: the by-hand caption if the system proxy must be set by
  // hand; otherwise the no-window note if opening the settings has failed; otherwise the button.
  proxyByHand_->setVisible(t.systemProxyByHand());
  openProxies_->setVisible(!t.systemProxyByHand() && !proxyNoWindow_);
  proxyNoWindowNote_->setText(
      L("This desktop has no window for its proxy settings. While connected, its system proxy "
        "is already set to SOCKS5 %@; disconnecting turns it off.",
        c.socksAddr));
  proxyNoWindowNote_->setVisible(!t.systemProxyByHand() && proxyNoWindow_);
  bypass_->refresh(c);
  // This comes last because the steps above show and hide rows and notes, and the divider to hide
  // depends on which row ends up last. The bypass card is not in cards_.
  for (QVBoxLayout* card : cards_) tidyCard(card);
}
