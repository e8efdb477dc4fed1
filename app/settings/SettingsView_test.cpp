// The settings window's real widgets driven with QTest: every field stored and read back,
// hints for values that will not work, locking while connected, the network and language
// choices, and the bypass section's list, profiles and profile file.
#include "app/settings/SettingsView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "app/bypass/BypassHooks.h"
#include "app/core/AppLanguage.h"
#include "app/core/L.h"
#include "app/core/NotificationCenter.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/core/SecretStore.h"
#include "app/settings/BypassSection.h"
#include "app/settings/SettingsWindow.h"
#include "app/core/AppLog.h"
#include "app/testing/FullDisk.h"
#include "app/testing/LayoutCheck.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/Wheel.h"
#include "app/ui/Form.h"
#include "app/windows/AccessHooks.h"

namespace {

// One preferences file with its own manager, and a settings view over it.
struct Store {
  Store() : prefs(dir.filePath("prefs.json")), secrets(dir.filePath("s.json")), pm(prefs, secrets) {}
  QTemporaryDir dir;
  Preferences prefs;
  FileSecretStore secrets;
  PreferencesManager pm;
};

// The settings view in its window as the program shows it: its own size, as far as the screen
// allows.
struct SettingsInAWindow {
  explicit SettingsInAWindow(PreferencesManager& pm) {
    auto* layout = new QVBoxLayout(&win);
    layout->setContentsMargins(0, 0, 0, 0);
    view = new SettingsView(nullptr, &pm);
    layout->addWidget(view);
    win.resize(SettingsView::windowSize());
    ui::adoptWindow(&win, SettingsView::windowSize(), false);
    win.show();
  }
  QWidget win;
  SettingsView* view;
};

struct Shown {
  explicit Shown(PreferencesManager& pm) : view(nullptr, &pm) {
    view.resize(SettingsView::windowSize());
    view.show();
    view.setAdvancedShown(true);
  }
  template <class W = QLineEdit>
  W* find(const QString& name) {
    W* w = view.findChild<W*>(name);
    EXPECT_TRUE(w) << name.toStdString();
    return w;
  }
  void type(const QString& field, const QString& text) {
    QLineEdit* e = find(field);
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Delete);
    if (!text.isEmpty()) QTest::keyClicks(e, text);
  }
  void choose(const QString& picker, const QString& value) {
    QComboBox* box = find<QComboBox>(picker);
    const int i = box->findData(value);
    ASSERT_GE(i, 0) << value.toStdString();
    box->setCurrentIndex(i);
    emit box->activated(i);
  }
  SettingsView view;
};

struct StatusReset {
  ~StatusReset() {
    TunnelStatus::shared().setConnected(false);
    TunnelStatus::shared().setSocksActive(false);
    TunnelStatus::shared().setSystemProxyByHand(false);
    AccessHooks::setReconnect({});
  }
};

TEST(SettingsView, EveryFieldIsStoredAndReadBack) {
  Store s;
  StatusReset reset;
  TunnelStatus::shared().setSocksActive(true);  // shows the SOCKS row
  struct Text {
    const char* field;
    QString typed;
    std::function<QString(const TunnelConfig&)> stored;
  } texts[] = {
      {"server", "vpn.example.net:9446", [](const TunnelConfig& c) { return c.server; }},
      {"socksAddr", "127.0.0.1:1181", [](const TunnelConfig& c) { return c.socksAddr; }},
      {"keyHex", QString(64, 'a'), [](const TunnelConfig& c) { return c.keyHex; }},
      {"token", "tok-123", [](const TunnelConfig& c) { return c.token; }},
      {"authProxyPort", "9445", [](const TunnelConfig& c) { return *c.authProxyPort; }},
      {"realityShortID", "abcd", [](const TunnelConfig& c) { return c.realityShortID; }},
      {"realityServerName", "sni.example", [](const TunnelConfig& c) { return c.realityServerName; }},
      {"realityPublicKey", "pubkey", [](const TunnelConfig& c) { return c.realityPublicKey; }},
      {"coordURL", "http://c.example:9998", [](const TunnelConfig& c) { return c.coordURL; }},
  };
  struct Toggle {
    const char* box;
    std::function<bool(const TunnelConfig&)> stored;
  } toggles[] = {
      {"rotateConns", [](const TunnelConfig& c) { return c.rotateConns; }},
      {"allowManagedRoutes", [](const TunnelConfig& c) { return c.allowManagedRoutes; }},
      {"keyFirst", [](const TunnelConfig& c) { return c.keyFirst; }},
      {"killSwitch", [](const TunnelConfig& c) { return c.killSwitch; }},
      {"blockTrackers", [](const TunnelConfig& c) { return c.blockTrackersEnabled(); }},
  };
  {
    Shown w(s.pm);
    for (const Text& t : texts) {
      w.type(t.field, t.typed);
      EXPECT_EQ(t.stored(s.pm.config()), t.typed) << t.field;
    }
    for (const Toggle& t : toggles) {
      const bool before = t.stored(s.pm.config());
      QCheckBox* box = w.find<QCheckBox>(t.box);
      box->click();
      EXPECT_EQ(t.stored(s.pm.config()), !before) << t.box;
    }
    EXPECT_EQ(s.pm.config().blockTrackers, std::optional<bool>(false)) << "explicit, not none";
    w.choose("realityFingerprint", "safari");
    w.choose("obfs", "padding");
    EXPECT_TRUE(s.pm.config().obfsManual);
    // Switching away from REALITY swaps its rows for the TLS switches; the values stay.
    EXPECT_FALSE(w.find<QCheckBox>("tlsSkipVerify")->isVisible());
    w.choose("transport", "quic");
    EXPECT_TRUE(w.find<QCheckBox>("tlsSkipVerify")->isVisible());
    EXPECT_FALSE(w.find("realityShortID")->isVisible());
    w.find<QCheckBox>("tlsSkipVerify")->click();
    w.find<QCheckBox>("tlsEnabled")->click();
  }
  // A fresh window over the same stored file shows every value.
  Preferences again(s.dir.filePath("prefs.json"));
  FileSecretStore secrets(s.dir.filePath("s.json"));
  PreferencesManager reread(again, secrets);
  const TunnelConfig c = reread.config();
  EXPECT_EQ(c.transport, "quic");
  EXPECT_EQ(c.obfs, "padding");
  EXPECT_EQ(c.realityFingerprint, "safari");
  EXPECT_TRUE(c.tlsSkipVerify);
  EXPECT_FALSE(c.tlsEnabled);
  Shown w(reread);
  for (const Text& t : texts) EXPECT_EQ(w.find(t.field)->text(), t.typed) << t.field;
  for (const Toggle& t : toggles)
    EXPECT_EQ(w.find<QCheckBox>(t.box)->isChecked(), t.stored(c)) << t.box;
  EXPECT_EQ(w.find<QComboBox>("transport")->currentData().toString(), "quic");

  // Clearing the port stores none (the built-in 8445 applies).
  w.type("authProxyPort", "");
  EXPECT_FALSE(reread.config().authProxyPort.has_value());
}

TEST(SettingsView, ValuesThatWillNotWorkAreFlaggedInline) {
  Store s;
  Shown w(s.pm);
  struct Case {
    const char* field;
    const char* hint;
    QString bad, good;
  } cases[] = {
      {"authProxyPort", "portHint", "84a5", "8445"},
      {"authProxyPort", "portHint", "70000", "1"},
      {"keyHex", "keyHint", "abc", QString(64, 'F')},
      {"realityShortID", "shortIdHint", "xyz", "0a1b"},
  };
  for (const Case& c : cases) {
    w.type(c.field, c.bad);
    QLabel* hint = w.find<QLabel>(c.hint);
    EXPECT_TRUE(hint->isVisible()) << c.field << " " << c.bad.toStdString();
    EXPECT_FALSE(hint->text().isEmpty());
    // Under its own field and above that row's divider, not a row of its own.
    LayoutCheck::settle(&w.view);
    QWidget* field = w.find(c.field);
    EXPECT_EQ(hint->mapTo(&w.view, hint->contentsRect().topLeft()).x(),
              field->mapTo(&w.view, QPoint()).x())
        << c.field;
    EXPECT_EQ(hint->parentWidget(), field->parentWidget()->parentWidget()) << c.field;
    w.type(c.field, c.good);
    EXPECT_FALSE(hint->isVisible()) << c.field << " " << c.good.toStdString();
  }

  // A value set from outside and longer than its field shows its start.
  TunnelConfig c = s.pm.config();
  c.transport = "reality";
  c.realityPublicKey = QString(20, 'A') + QString(40, 'z');
  s.pm.setConfig(c);
  EXPECT_EQ(w.find("realityPublicKey")->text(), c.realityPublicKey);
  EXPECT_EQ(w.find("realityPublicKey")->cursorPosition(), 0);
}

// A desktop whose proxy setting took but that has no settings window to show it (GNOME's
// settings without gnome-control-center): `open` fails, and the card says so instead of a
// button that does nothing.
TEST(SettingsView, ProxySettingsWindowThatCannotOpen) {
  Store s;
  StatusReset reset;
  QTemporaryDir dir;
  const QString fake = dir.filePath("nv-macemu");
  QFile f(fake);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("#!/bin/sh\necho \"$@\" >>\"$0.calls\"\n"
          "echo 'open: this desktop has no proxy settings to open (GNOME or KDE)' >&2\nexit 1\n");
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QByteArray before = qgetenv("NV_MACEMU");
  qputenv("NV_MACEMU", fake.toLocal8Bit());
  QDir().mkpath(QStringLiteral(NV_SCREENS_DIR));
  TunnelStatus::shared().setConnected(true);
  TunnelStatus::shared().setSocksActive(true);
  for (const QString lang : {"en", "ru"}) {
    Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), lang);
    Shown w(s.pm);
    auto* open = w.find<QPushButton>("openProxies");
    ASSERT_TRUE(open->isVisible());
    auto* note = w.find<QLabel>("proxyNoWindow");
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(note->isVisible());
    open->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return note->isVisible(); }, 10000)) << lang.toStdString();
    EXPECT_FALSE(open->isVisible()) << "a button that cannot work is not offered again";
    EXPECT_TRUE(note->text().contains("127.0.0.1:1080")) << note->text().toStdString();
    LayoutCheck::settle(&w.view);
    auto* scroll = w.view.findChild<QScrollArea*>("scroll");
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    LayoutCheck::settle(&w.view);
    EXPECT_TRUE(w.view.grab().save(
        QStringLiteral("%1/settings-proxy-no-window-%2.png").arg(NV_SCREENS_DIR, lang)));
    EXPECT_EQ(LayoutCheck::faults(&w.view).join('\n').toStdString(), "");
  }
  Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), "en");
  QFile calls(fake + ".calls");
  ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
  EXPECT_EQ(calls.readAll(), QByteArray("open x-apple.systempreferences:com.apple.preference.network\n")
                                 .repeated(2));
  if (before.isNull())
    qunsetenv("NV_MACEMU");
  else
    qputenv("NV_MACEMU", before);
}

// The by-hand caption says which of the two kept the proxy from the system: a system without
// the setting, or a setting that could not be written (a full home: the disk is full, in the
// user's words, never that there is no setting), and it follows the language at once.
TEST(SettingsView, TheByHandCaptionSaysWhyInBothLanguages) {
  Store s;
  StatusReset reset;
  QDir().mkpath(QStringLiteral(NV_SCREENS_DIR));
  TunnelStatus::shared().setConnected(true);
  TunnelStatus::shared().setSocksActive(true);
  const QString full =
      "networksetup: write /home/u/.local/state/nv-macemu/netsvc.json: no space left on device";
  struct Case {
    const char* name;
    QString unwritten;
    QString en, ru;
  } cases[] = {
      {"no-setting", "",
       "This system has no proxy setting to switch: set the SOCKS5 proxy above by hand in each "
       "application.",
       "В этой системе нет настройки прокси, которую можно включить: задайте SOCKS5-прокси, "
       "указанный выше, вручную в каждом приложении."},
      {"full-home", full,
       "The system proxy setting could not be saved (the disk is full): set the SOCKS5 proxy "
       "above by hand in each application.",
       "Системную настройку прокси не удалось сохранить (диск заполнен): укажите SOCKS5-прокси "
       "выше вручную в каждом приложении."},
      {"other", "networksetup: dconf: the settings service failed",
       "The system proxy setting could not be saved (networksetup: dconf: the settings service "
       "failed): set the SOCKS5 proxy above by hand in each application.",
       "Системную настройку прокси не удалось сохранить (networksetup: dconf: the settings "
       "service failed): укажите SOCKS5-прокси выше вручную в каждом приложении."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelStatus::shared().setSystemProxyByHand(true, c.unwritten);
    for (const QString lang : {"en", "ru"}) {
      Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), lang);
      Shown w(s.pm);
      auto* caption = w.find<QLabel>("proxyByHand");
      EXPECT_TRUE(caption->isVisible());
      EXPECT_EQ(caption->text(), lang == "en" ? c.en : c.ru);
      EXPECT_FALSE(w.find<QPushButton>("openProxies")->isVisible());
      LayoutCheck::settle(&w.view);
      auto* scroll = w.view.findChild<QScrollArea*>("scroll");
      scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
      LayoutCheck::settle(&w.view);
      EXPECT_TRUE(w.view.grab().save(QStringLiteral("%1/settings-proxy-by-hand-%2-%3.png")
                                         .arg(NV_SCREENS_DIR, c.name, lang)));
      EXPECT_EQ(LayoutCheck::faults(&w.view).join('\n').toStdString(), "");
      // Taken back once the proxy is on or off again.
      TunnelStatus::shared().setSystemProxyByHand(false);
      EXPECT_FALSE(caption->isVisible());
      TunnelStatus::shared().setSystemProxyByHand(true, c.unwritten);
    }
  }
  Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), "en");
}

TEST(SettingsView, LockingNetworkAndProxy) {
  Store s;
  StatusReset reset;
  int reconnects = 0;
  AccessHooks::setReconnect([&] { ++reconnects; });
  TunnelConfig c = s.pm.config();
  c.networksJSON = R"([{"id":"net-a","name":"Home"},{"id":"net-b","name":""}])";
  s.pm.setConfig(c);
  Shown w(s.pm);
  // Where the SOCKS-mode client will listen is set before it runs.
  EXPECT_TRUE(w.find("socksAddr")->isVisible());
  EXPECT_TRUE(w.find("socksAddr")->isEnabled());
  EXPECT_FALSE(w.find<QLabel>("proxyAddress")->isVisible());
  w.choose("network", "net-b");
  EXPECT_EQ(w.view.networkPrompt(), nullptr) << "disconnected: nothing drops, nothing to ask";
  EXPECT_EQ(s.pm.config().networkId, "net-b");
  EXPECT_EQ(reconnects, 1);

  TunnelStatus::shared().setConnected(true);
  TunnelStatus::shared().setSocksActive(true);
  for (const char* f : {"server", "socksAddr", "keyHex", "token", "authProxyPort"})
    EXPECT_FALSE(w.find(f)->isEnabled()) << f;
  EXPECT_TRUE(w.find("coordURL")->isEnabled());
  EXPECT_TRUE(w.find<QComboBox>("network")->isEnabled());
  EXPECT_TRUE(w.find<QLabel>("lockedNote")->isVisible());
  EXPECT_EQ(w.find<QLabel>("proxyAddress")->text(), "127.0.0.1:1080");
  w.find<QPushButton>("copyProxy")->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "127.0.0.1:1080");
  // Where the system took no proxy setting, the card says to set it by hand and offers no
  // settings to open.
  EXPECT_TRUE(w.find<QPushButton>("openProxies")->isVisible());
  EXPECT_FALSE(w.find<QLabel>("proxyByHand")->isVisible());
  TunnelStatus::shared().setSystemProxyByHand(true);
  EXPECT_FALSE(w.find<QPushButton>("openProxies")->isVisible());
  EXPECT_TRUE(w.find<QLabel>("proxyByHand")->isVisible());
  TunnelStatus::shared().setSystemProxyByHand(false);

  QComboBox* net = w.find<QComboBox>("network");
  EXPECT_EQ(net->itemText(2), "net-b") << "a network without a name shows its id";
  // Connected, a switch drops every connection: it is asked first, and "no" changes nothing.
  w.choose("network", "net-a");
  ASSERT_NE(w.view.networkPrompt(), nullptr);
  w.view.networkPrompt()->reject();
  EXPECT_EQ(s.pm.config().networkId, "net-b");
  EXPECT_EQ(net->currentData().toString(), "net-b") << "the picker shows the stored network";
  EXPECT_EQ(reconnects, 1);
  w.choose("network", "net-a");
  ASSERT_NE(w.view.networkPrompt(), nullptr);
  w.view.networkPrompt()->accept();
  EXPECT_EQ(s.pm.config().networkId, "net-a");
  EXPECT_EQ(reconnects, 2);
  w.choose("network", "net-a");
  EXPECT_EQ(w.view.networkPrompt(), nullptr) << "the same network again does nothing";
  w.choose("network", "");
  w.view.networkPrompt()->accept();
  EXPECT_TRUE(s.pm.config().networkId.isEmpty());
  EXPECT_EQ(s.pm.config().extraNetworkIds(), (QStringList{"net-b", "net-a"}));
  EXPECT_EQ(reconnects, 3);

  TunnelStatus::shared().setConnected(false);
  EXPECT_TRUE(w.find("server")->isEnabled());
  EXPECT_FALSE(w.find<QLabel>("lockedNote")->isVisible());
}

// Opening and closing the bypass list and the Advanced section gives their space back at
// once, and the disclosure opens on a click.
TEST(SettingsView, CollapsingLeavesNoGap) {
  Store s;
  TunnelConfig c = s.pm.config();
  c.bypassDomains = QStringList{"a.example", "b.example", "c.example", "d.example"};
  s.pm.setConfig(c);
  SettingsView view(nullptr, &s.pm);
  view.resize(SettingsView::windowSize());
  view.show();
  QApplication::processEvents();
  BypassSection* bypass = view.bypass();
  const int closed = bypass->height();
  bypass->setShowList(true);
  for (int turn = 0; turn < 20 && bypass->height() == closed; ++turn) QApplication::processEvents();
  EXPECT_GT(bypass->height(), closed);
  bypass->setShowList(false);
  // A layout request climbs one parent per turn of the loop; a handful of turns is plenty.
  for (int turn = 0; turn < 20 && bypass->height() != closed; ++turn) QApplication::processEvents();
  EXPECT_EQ(bypass->height(), closed);

  auto* toggle = view.findChild<QToolButton*>("advancedToggle");
  QWidget* key = view.findChild<QLineEdit*>("keyHex");
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(view.advancedShown());
  EXPECT_TRUE(key->isVisible());
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_FALSE(view.advancedShown());
  EXPECT_FALSE(key->isVisible());
}

// What a glance at the window must not misread, in both languages: a switch's description
// belongs to that switch (under its label, with no divider in between), dividers stop short of
// the card's rounded edge, the bypass list's checkboxes stand under their column headers, and a
// long translated row label keeps to one line.
TEST(SettingsView, CaptionsStayWithTheirControls) {
  for (const QString lang : {"en", "ru"}) {
    SCOPED_TRACE(lang.toStdString());
    Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), lang);
    Store s;
    TunnelConfig c = s.pm.config();
    c.killSwitch = true;
    c.allowManagedRoutes = true;
    c.bypassCountry = "DE";
    c.bypassBaseLists = QList<BypassBaseList>{{"DE", "Germany", {"bahn.de"}, std::nullopt}};
    c.bypassDomains = QStringList{"ozon.ru"};
    s.pm.setConfig(c);
    Shown w(s.pm);
    w.view.bypass()->setShowList(true);
    LayoutCheck::settle(&w.view);
    QWidget* v = &w.view;
    auto top = [v](QWidget* x) { return x->mapTo(v, QPoint(0, 0)).y(); };

    QList<QFrame*> dividers;
    for (QFrame* d : v->findChildren<QFrame*>("divider"))
      if (d->isVisible()) dividers << d;
    for (QFrame* d : dividers) {
      auto* line = d->findChild<QFrame*>();
      QWidget* card = d;
      while (card && card->objectName() != "card") card = card->parentWidget();
      ASSERT_TRUE(card);
      EXPECT_LE(line->mapTo(card, QPoint(line->width(), 0)).x(), card->width() - 8);
    }

    const std::pair<const char*, const char*> notes[] = {{"rotateConns", "rotateNote"},
                                                         {"allowManagedRoutes", "routesNote"},
                                                         {"keyFirst", "keyFirstNote"},
                                                         {"killSwitch", "killSwitchNote"},
                                                         {"blockTrackers", "blockTrackersNote"}};
    for (const auto& [toggle, caption] : notes) {
      SCOPED_TRACE(toggle);
      auto* box = w.find<QCheckBox>(toggle);
      auto* note = w.find<QLabel>(caption);
      ASSERT_TRUE(note->isVisible());
      const int boxBottom = top(box) + box->height();
      EXPECT_GE(top(note), boxBottom);
      for (QFrame* d : dividers)
        EXPECT_FALSE(top(d) >= boxBottom && top(d) < top(note)) << "a divider splits them";
      QStyleOptionButton opt;
      opt.initFrom(box);
      opt.text = box->text();
      const QRect text = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, box);
      EXPECT_NEAR(note->mapTo(v, note->contentsRect().topLeft()).x(),
                  box->mapTo(v, text.topLeft()).x(), 3);
    }

    const std::pair<QString, const char*> columns[] = {{L("Mine"), "mine:ozon.ru"},
                                                       {L("Suggest"), "global:bahn.de"}};
    for (const auto& [header, name] : columns) {
      QLabel* head = nullptr;
      for (QLabel* l : w.view.bypass()->findChildren<QLabel*>())
        if (l->text() == header) head = l;
      ASSERT_TRUE(head) << header.toStdString();
      auto* box = w.find<QCheckBox>(name);
      QStyleOptionButton opt;
      opt.initFrom(box);
      const QRect mark = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
      EXPECT_NEAR(box->mapTo(v, mark.center()).x(), head->mapTo(v, head->rect().center()).x(), 3)
          << name;
    }

    // The shared list's title reads on one line, or two for a long country name.
    auto* title = w.find<QLabel>("sharedListTitle");
    EXPECT_LE(title->contentsRect().height(), 2 * title->fontMetrics().lineSpacing() + 2);
    EXPECT_LT(top(title), top(w.find<QCheckBox>("mine:bahn.de")));

    const QList<QLabel*> labels = v->findChildren<QLabel*>("rowLabel");
    EXPECT_GT(labels.size(), 10);
    for (QLabel* l : labels)
      EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->width())
          << l->text().toStdString() << " wraps";
  }
  Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), "en");
}

TEST(SettingsWindow, LanguageSwitchRetitlesAndRebuilds) {
  Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), "en");
  SettingsWindow win;
  win.present();
  EXPECT_EQ(win.windowTitle(), "Norvane Tunnel — Settings");
  win.view()->setAdvancedShown(true);
  QSignalSpy posted(&NotificationCenter::defaultCenter(), &NotificationCenter::notified);
  QComboBox* lang = win.view()->findChild<QComboBox*>("language");
  const int ru = lang->findData("ru");
  lang->setCurrentIndex(ru);
  emit lang->activated(ru);
  ASSERT_TRUE(QTest::qWaitFor([&] { return win.windowTitle() != "Norvane Tunnel — Settings"; }));
  EXPECT_TRUE(win.windowTitle().contains(QStringLiteral("Настройки"))) << win.windowTitle().toStdString();
  EXPECT_EQ(posted.count(), 1);
  EXPECT_FALSE(win.view()->advancedShown()) << "the new language builds the view afresh";
  EXPECT_EQ(win.view()->findChild<QComboBox*>("language")->currentData().toString(), "ru");
  Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), "en");
}

}  // namespace

namespace {

// Scrolling down the window with the pointer passing over its boxes scrolls it and nothing else:
// no value changes, nothing is stored (so the client's next command line is the same), and the
// tunnel is not restarted. Long and foreign network names are shortened in the box and whole in
// its tooltip.
TEST(SettingsWindow, TheWheelScrollsAndChangesNothing) {
  const QString dir = QStringLiteral(NV_SCREENS_DIR);
  QDir().mkpath(dir);
  Store s;
  StatusReset reset;
  int reconnects = 0;
  AccessHooks::setReconnect([&] { ++reconnects; });
  TunnelConfig c = s.pm.config();
  c.networksJSON = QStringLiteral(R"([{"id":"net-a","name":"Home"},{"id":"net-b","name":"%1"},)"
                                  R"({"id":"net-c","name":"שלום 👨‍👩‍👧‍👦"}])")
                       .arg(QString("Ж").repeated(1000));
  s.pm.setConfig(c);
  for (const QString lang : {"en", "ru"}) {
    Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), lang);
    SettingsInAWindow host(s.pm);
    QWidget& win = host.win;
    SettingsView* view = host.view;
    view->setAdvancedShown(true);
    LayoutCheck::settle(&win);
    const QString path = QStringLiteral("%1/settings-disconnected-%2.png").arg(dir, lang);
    EXPECT_TRUE(win.grab().save(path));
    EXPECT_EQ(LayoutCheck::faults(&win).join('\n').toStdString(), "") << path.toStdString();
    QComboBox* net = view->findChild<QComboBox*>("network");
    EXPECT_EQ(net->itemData(2, Qt::ToolTipRole).toString(), QString("Ж").repeated(1000));
    EXPECT_LT(net->itemText(2).size(), 50);

    auto storedFile = [&] {
      QFile f(s.dir.filePath("prefs.json"));
      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray stored = storedFile();
    const TunnelConfig before = s.pm.config();
    auto* scroll = view->findChild<QScrollArea*>("scroll");
    int boxes = 0;
    for (QComboBox* box : view->findChildren<QComboBox*>()) {
      if (!box->isVisible()) continue;
      ++boxes;
      scroll->ensureWidgetVisible(box);
      const int index = box->currentIndex();
      EXPECT_FALSE(wheelOver(box)) << box->objectName().toStdString() << ": the page scrolls";
      EXPECT_EQ(box->currentIndex(), index) << box->objectName().toStdString();
    }
    EXPECT_GE(boxes, 5) << "language, network, transport, obfuscation, bypass profile";
    EXPECT_EQ(s.pm.config().toJson(), before.toJson());
    EXPECT_EQ(storedFile(), stored);
    EXPECT_EQ(reconnects, 0);
  }
  Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), "en");
}

// The bypass list from the keyboard: Tab goes from the domain field to the entries' boxes where
// they stand (not after the last section), and Space on a box leaves the focus on it and the
// page where it was, although the rows are rebuilt.
TEST(SettingsWindow, TheBypassBoxesFollowTheFieldAndKeepTheFocus) {
  Store s;
  TunnelConfig c = s.pm.config();
  QStringList domains;
  for (int k = 0; k < 40; ++k) domains << QStringLiteral("d%1.example").arg(k, 2, 10, QChar('0'));
  c.bypassDomains = domains;
  s.pm.setConfig(c);
  SettingsInAWindow host(s.pm);
  host.view->bypass()->setShowList(true);
  LayoutCheck::settle(&host.win);
  auto chain = [&] {
    QStringList names;
    for (QWidget* w = host.win.nextInFocusChain(); w && w != &host.win; w = w->nextInFocusChain())
      if ((w->focusPolicy() & Qt::TabFocus) && w->isVisible()) names << w->objectName();
    return names;
  };
  const QStringList order = chain();
  const qsizetype add = order.indexOf("add");
  ASSERT_GE(add, 0);
  ASSERT_LT(add + qsizetype(domains.size()), order.size()) << "the window goes on below the list";
  for (qsizetype i = 0; i < domains.size(); ++i) {
    const qsizetype at = order.indexOf("mine:" + domains[i]);
    EXPECT_EQ(at, add + 1 + i) << domains[i].toStdString() << " in " << order.join(' ').toStdString();
  }

  auto* field = host.view->findChild<QLineEdit*>("newDomain");
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Tab);  // Add is off while the field is empty
  ASSERT_TRUE(QApplication::focusWidget());
  EXPECT_EQ(QApplication::focusWidget()->objectName(), "mine:" + domains[0]);

  auto* scroll = host.view->findChild<QScrollArea*>("scroll");
  const QString name = "mine:" + domains[39];
  auto* box = host.view->findChild<QCheckBox*>(name);
  ASSERT_TRUE(box);
  box->setFocus();
  LayoutCheck::settle(&host.win);
  scroll->verticalScrollBar()->setValue(box->mapTo(scroll->widget(), QPoint()).y() - 200);
  const int scrolled = scroll->verticalScrollBar()->value();
  EXPECT_GT(scrolled, 0) << "a page long enough to scroll";
  for (bool on : {false, true}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    LayoutCheck::settle(&host.win);
    EXPECT_EQ(s.pm.config().bypassDomainsList().contains(domains[39]), on);
    QWidget* now = QApplication::focusWidget();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->objectName(), name) << "focus stays on the toggled entry";
    EXPECT_EQ(qobject_cast<QCheckBox*>(now) && qobject_cast<QCheckBox*>(now)->isChecked(), on);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolled) << "the page stays put";
  }
}

// The settings window in its sections, English and Russian, for build/screens/.
TEST(SettingsWindow, Screenshots) {
  const QString dir = QStringLiteral(NV_SCREENS_DIR);
  QDir().mkpath(dir);
  Store s;
  TunnelConfig c = s.pm.config();
  c.networksJSON = R"([{"id":"net-a","name":"Home"}])";
  c.bypassCountry = "DE";
  c.bypassBaseLists = QList<BypassBaseList>{{"DE", "Germany", {"bahn.de", "sparkasse.de"}, std::nullopt}};
  c.bypassDomains = QStringList{"ozon.ru", "sber.ru", "xn--e1afmkfd.xn--p1ai"};
  c.saveBypassProfile("Russia");
  c.authProxyPort = "84a5";
  s.pm.setConfig(c);
  for (const QString lang : {"en", "ru"}) {
    Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), lang);
    SettingsInAWindow host(s.pm);
    QWidget& win = host.win;
    SettingsView* view = host.view;
    auto* scroll = view->findChild<QScrollArea*>("scroll");
    auto shoot = [&](const QString& name) {
      QApplication::processEvents();
      LayoutCheck::settle(&win);
      const QString path = QStringLiteral("%1/%2-%3.png").arg(dir, name, lang);
      EXPECT_TRUE(win.grab().save(path)) << path.toStdString();
      EXPECT_EQ(LayoutCheck::faults(&win).join('\n').toStdString(), "") << path.toStdString();
    };
    // Puts a widget's top a little under the top of the window.
    auto scrollTo = [&](const char* name) {
      LayoutCheck::settle(&win);
      QWidget* w = view->findChild<QWidget*>(name);
      scroll->verticalScrollBar()->setValue(w->mapTo(scroll->widget(), QPoint(0, 0)).y() - 24);
    };
    shoot("settings-top");
    view->bypass()->setShowList(true);
    shoot("settings-bypass-editor");
    // An entry unticked from the keyboard: listed, off, its box still focused where it stands.
    if (auto* box = view->findChild<QCheckBox*>("mine:sber.ru")) {
      box->setFocus();
      QTest::keyClick(box, Qt::Key_Space);
      shoot("settings-bypass-unticked-by-keyboard");
      EXPECT_EQ(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "",
                "mine:sber.ru");
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    } else {
      ADD_FAILURE() << "no box for sber.ru";
    }
    view->bypass()->setShowList(false);
    view->setAdvancedShown(true);
    scrollTo("advancedToggle");
    shoot("settings-advanced");
    TunnelStatus::shared().setConnected(true);
    TunnelStatus::shared().setSocksActive(true);
    LayoutCheck::settle(&win);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    shoot("settings-routing-proxy-connected");
    TunnelStatus::shared().setConnected(false);
    TunnelStatus::shared().setSocksActive(false);
    view->bypass()->openSaveProfile();
    QApplication::processEvents();
    EXPECT_TRUE(view->bypass()->saveDialog()->grab().save(
        QStringLiteral("%1/settings-save-profile-%2.png").arg(dir, lang)));
    view->bypass()->saveDialog()->reject();
  }
  Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), "en");
}

}  // namespace

namespace {

// A setting the disk has no room for, made in the window: the box goes back to what is stored,
// the reason stands under that row, and the Logs window has a line; with room again the same
// click is stored and the reason goes. In both languages, with a picture of each.
TEST(SettingsView, ASettingTheDiskCannotTakeGoesBackWithTheReasonUnderIt) {
  FullDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "mounting a small file system needs root";
  for (const QString lang : {"en", "ru"}) {
    SCOPED_TRACE(lang.toStdString());
    Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), lang);
    disk.makeRoom();
    QFile::remove(disk.file("preferences.json"));
    Preferences prefs(disk.file("preferences.json"));
    FileSecretStore secrets(disk.file("secrets.json"));
    PreferencesManager pm(prefs, secrets);
    pm.setConfig(pm.config());
    SettingsInAWindow host(pm);
    LayoutCheck::settle(&host.win);
    auto* trackers = host.view->findChild<QCheckBox*>("blockTrackers");
    auto* reason = host.view->findChild<QLabel*>("saveError");
    ASSERT_TRUE(trackers && reason);
    ASSERT_TRUE(trackers->isChecked());
    host.view->findChild<QScrollArea*>("scroll")->ensureWidgetVisible(trackers);

    AppLog shown;
    AppLog::setShownLog(&shown);
    disk.fill();
    // On the switch itself (the row is wider than its box and label).
    const QPoint onTheBox(8, trackers->height() / 2);
    QTest::mouseClick(trackers, Qt::LeftButton, {}, onTheBox);
    LayoutCheck::settle(&host.win);
    EXPECT_TRUE(trackers->isChecked()) << "the box shows what is stored";
    EXPECT_TRUE(pm.config().blockTrackersEnabled());
    EXPECT_TRUE(reason->isVisible());
    EXPECT_TRUE(reason->text().contains(lang == "en" ? "the disk is full" : "диск заполнен"))
        << reason->text().toStdString();
    EXPECT_TRUE(trackers->parentWidget()->isAncestorOf(reason)) << "under the row it is about";
    EXPECT_EQ(shown.logLines().filter("settings not saved").size(), 1);
    host.view->findChild<QScrollArea*>("scroll")->ensureWidgetVisible(reason);
    EXPECT_TRUE(host.win.grab().save(
        QStringLiteral("%1/settings-not-saved-%2.png").arg(NV_SCREENS_DIR, lang)));
    EXPECT_EQ(LayoutCheck::faults(&host.win).join('\n').toStdString(), "");

    disk.makeRoom();
    QTest::mouseClick(trackers, Qt::LeftButton, {}, onTheBox);
    AppLog::setShownLog(nullptr);
    EXPECT_FALSE(trackers->isChecked());
    EXPECT_FALSE(pm.config().blockTrackersEnabled());
    EXPECT_FALSE(reason->isVisible());
    EXPECT_FALSE(PreferencesManager(prefs, secrets).config().blockTrackersEnabled());
  }
  Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), "en");
}

// Settings that could not be read at start are said so at the top of the window, naming the
// file that was kept.
TEST(SettingsView, DamagedSettingsAreToldAtTheTop) {
  for (const QString lang : {"en", "ru"}) {
    SCOPED_TRACE(lang.toStdString());
    Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), lang);
    QTemporaryDir dir;
    const QString path = dir.filePath("preferences.json");
    {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(R"({"tunnelConfig": "{\"server\":\"vpn.examp)");
    }
    Preferences prefs(path);
    FileSecretStore secrets(dir.filePath("secrets.json"));
    PreferencesManager pm(prefs, secrets);
    SettingsInAWindow host(pm);
    LayoutCheck::settle(&host.win);
    auto* notice = host.view->findChild<QLabel*>("loadNotice");
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(notice->text().contains(path + ".unreadable")) << notice->text().toStdString();
    EXPECT_TRUE(host.win.grab().save(
        QStringLiteral("%1/settings-damaged-%2.png").arg(NV_SCREENS_DIR, lang)));
    EXPECT_EQ(LayoutCheck::faults(&host.win).join('\n').toStdString(), "");
  }
  Preferences::standard().setValue(QString::fromLatin1(AppLanguage::kPreferenceKey), "en");
}

// Opening or closing Advanced neither resizes nor moves the window where the screen has room
// for it open (1440 by 900: app_settings_large_screen_test); the rows fill the room kept for
// them, and the Routing group stays where it was. Where the screen has no room, the page
// scrolls instead.
TEST(SettingsWindowPlace, AdvancedOpensWithoutMovingTheWindow) {
  Store s;
  SettingsInAWindow host(s.pm);
  LayoutCheck::settle(&host.win);
  const QRect closed = host.win.geometry();
  const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(free.contains(host.win.frameGeometry()));
  auto* toggle = host.view->findChild<QToolButton*>("advancedToggle");
  for (int turn = 0; turn < 2; ++turn) {
    QTest::mouseClick(toggle, Qt::LeftButton);
    LayoutCheck::settle(&host.win);
    EXPECT_TRUE(host.view->advancedShown());
    EXPECT_EQ(host.win.geometry(), closed) << "opened";
    QTest::mouseClick(toggle, Qt::LeftButton);
    LayoutCheck::settle(&host.win);
    EXPECT_EQ(host.win.geometry(), closed) << "closed";
  }
  QTest::mouseClick(toggle, Qt::LeftButton);
  LayoutCheck::settle(&host.win);
  // Open, the page shows everything when the screen has room for it.
  auto* scroll = host.view->findChild<QScrollArea*>("scroll");
  if (scroll->verticalScrollBar()->isVisible()) {
    EXPECT_GE(host.win.frameGeometry().height() + 40, free.height()) << "scrolls only when full";
  }
}

}  // namespace
