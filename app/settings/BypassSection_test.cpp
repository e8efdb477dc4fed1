// The bypass section's real widgets: the list, profiles with undo of a deletion, the profile
// file through the file-dialog seam, and the shared-list checkboxes against nv-fakeservice.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/bootstrap/HttpExchange.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/core/SecretStore.h"
#include "app/settings/BypassSection.h"
#include "app/testing/FakeService.h"
#include "app/testing/QtPrinters.h"
#include "app/windows/AccessHooks.h"

namespace {

struct Store {
  Store() : prefs(dir.filePath("prefs.json")), secrets(dir.filePath("s.json")), pm(prefs, secrets) {}
  QTemporaryDir dir;
  Preferences prefs;
  FileSecretStore secrets;
  PreferencesManager pm;
};

struct Section {
  explicit Section(PreferencesManager& pm) : s(pm) {
    QObject::connect(&pm, &PreferencesManager::configWillChange, &s, &BypassSection::refresh);
    s.refresh(pm.config());
    s.resize(500, 400);
    s.show();
    s.setShowList(true);
  }
  template <class W>
  W* find(const QString& name) {
    W* w = s.findChild<W*>(name);
    EXPECT_TRUE(w) << name.toStdString();
    return w;
  }
  void add(const QString& text) {
    QLineEdit* e = find<QLineEdit>("newDomain");
    QTest::keyClicks(e, text);
    QTest::keyClick(e, Qt::Key_Return);
    EXPECT_TRUE(e->text().isEmpty());
  }
  void saveAs(const QString& name) {
    s.openSaveProfile();
    QLineEdit* field = s.saveDialog()->findChild<QLineEdit*>("profileName");
    field->setText(name);
    s.saveDialog()->findChild<QPushButton*>("saveProfile")->click();
  }
  BypassSection s;
};

TEST(BypassSection, ListAndProfiles) {
  Store st;
  int reconnects = 0;
  AccessHooks::setReconnect([&] { ++reconnects; });
  Section w(st.pm);
  w.add("  HTTPS://user@Shop.Example:443/path?q#f ");
  w.add("*.bank.example.");
  w.add("shop.example");
  w.add("   ");
  EXPECT_EQ(st.pm.config().bypassDomainsList(), (QStringList{"shop.example", "bank.example"}));
  EXPECT_FALSE(w.find<QPushButton>("add")->isEnabled());

  w.saveAs("  ");
  EXPECT_FALSE(st.pm.config().bypassProfiles) << "an empty name saves nothing";
  w.saveAs("Trip");
  EXPECT_EQ(st.pm.config().activeBypassProfile, std::optional<QString>("Trip"));
  // Unticking "Mine" while the profile is active changes the profile too.
  w.find<QCheckBox>("mine:bank.example")->click();
  EXPECT_EQ(st.pm.config().bypassProfiles->value("Trip"), QStringList{"shop.example"});

  // "No profile" keeps the list and does not reconnect; choosing the profile does.
  QComboBox* pick = w.find<QComboBox>("profile");
  emit pick->activated(0);
  EXPECT_FALSE(st.pm.config().activeBypassProfile);
  w.add("extra.example");
  EXPECT_EQ(st.pm.config().bypassProfiles->value("Trip"), QStringList{"shop.example"});
  EXPECT_EQ(reconnects, 0);
  emit pick->activated(pick->findData("Trip"));
  EXPECT_EQ(st.pm.config().bypassDomainsList(), QStringList{"shop.example"});
  EXPECT_EQ(reconnects, 1);

  // Deleting keeps the list, leaves a mark, and can be undone.
  w.s.deleteProfile();
  TunnelConfig c = st.pm.config();
  EXPECT_FALSE(c.activeBypassProfile);
  EXPECT_TRUE(c.bypassProfileDeleted && c.bypassProfileDeleted->contains("Trip"));
  EXPECT_EQ(c.bypassDomainsList(), QStringList{"shop.example"});
  EXPECT_EQ(pick->currentIndex(), 0);
  ASSERT_TRUE(w.find<QPushButton>("undoDelete")->isVisible());
  w.find<QPushButton>("undoDelete")->click();
  c = st.pm.config();
  EXPECT_EQ(c.activeBypassProfile, std::optional<QString>("Trip"));
  EXPECT_EQ(c.bypassProfiles->value("Trip"), QStringList{"shop.example"});
  EXPECT_FALSE(c.bypassProfileDeleted && c.bypassProfileDeleted->contains("Trip"));
  EXPECT_FALSE(w.find<QPushButton>("undoDelete")->isVisible());
  AccessHooks::setReconnect({});
}

// An unticked domain stays listed, off, and comes back with a tick; a name in another script is
// read in it while the client keeps the ASCII form; the checkboxes say what they are for.
TEST(BypassSection, UntickedStaysListedAndNamesAreReadable) {
  Store st;
  TunnelConfig c = st.pm.config();
  c.bypassDomains = QStringList{"xn--e1afmkfd.xn--p1ai", "shop.example"};
  st.pm.setConfig(c);
  Section w(st.pm);
  QLabel* name = w.find<QLabel>("domain:xn--e1afmkfd.xn--p1ai");
  EXPECT_EQ(name->text(), "пример.рф");
  EXPECT_EQ(name->toolTip(), "xn--e1afmkfd.xn--p1ai");
  QCheckBox* mine = w.find<QCheckBox>("mine:xn--e1afmkfd.xn--p1ai");
  EXPECT_EQ(mine->accessibleName(), "Mine: пример.рф");
  EXPECT_FALSE(mine->toolTip().isEmpty());

  w.find<QCheckBox>("mine:shop.example")->click();
  EXPECT_EQ(st.pm.config().bypassDomainsList(), QStringList{"xn--e1afmkfd.xn--p1ai"});
  QCheckBox* off = w.find<QCheckBox>("mine:shop.example");
  ASSERT_NE(off, nullptr) << "unticking took the domain off the screen";
  EXPECT_FALSE(off->isChecked());
  off->click();
  EXPECT_EQ(st.pm.config().bypassDomainsList(),
            (QStringList{"xn--e1afmkfd.xn--p1ai", "shop.example"}));
  EXPECT_TRUE(w.find<QCheckBox>("mine:shop.example")->isChecked());
}

// The ready-made list's country is named in the application's language, and the columns say
// what they mean.
TEST(BypassSection, TheCountryColumnIsNamedAndExplained) {
  Store st;
  TunnelConfig c = st.pm.config();
  c.bypassCountry = "DE";
  c.bypassBaseLists = QList<BypassBaseList>{{"DE", "Germany", {"bahn.de"}, std::nullopt}};
  st.pm.setConfig(c);
  Preferences::standard().setValue("appLanguage", "ru");
  {
    Section w(st.pm);
    const QString title = w.find<QLabel>("sharedListTitle")->text();
    EXPECT_TRUE(title.contains("Германия")) << title.toStdString();
    EXPECT_FALSE(title.contains("Germany")) << title.toStdString();
    QLabel* help = w.find<QLabel>("columnsHelp");
    EXPECT_TRUE(help->isVisible());
    EXPECT_TRUE(help->text().contains("Германия")) << help->text().toStdString();
    EXPECT_FALSE(w.find<QCheckBox>("global:bahn.de")->toolTip().isEmpty());
  }
  Preferences::standard().remove("appLanguage");
}

// What is no domain name is not added: an inline message says so and the typed text stays in
// the field to be corrected; the next keystroke takes the message away.
TEST(BypassSection, TypedTextThatIsNoDomainIsRefusedInline) {
  Store st;
  Section w(st.pm);
  QLineEdit* field = w.find<QLineEdit>("newDomain");
  QLabel* error = w.find<QLabel>("domainError");
  const QString typed[] = {"not a domain!!",
                           "auth_err.example.com",
                           "access revoked.example",
                           "localhost",
                           "10.0.0.1",
                           "a..example",
                           "-bad.example",
                           "x.example, y.example",
                           "tun: auth: authentication rejected: device revoked"};
  for (const QString& t : typed) {
    SCOPED_TRACE(t.toStdString());
    field->clear();
    QTest::keyClicks(field, t);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->text(), t);
    EXPECT_TRUE(error->isVisibleTo(&w.s));
    EXPECT_EQ(error->text(), "This is not a domain name. Type one like ozon.ru");
    EXPECT_FALSE(st.pm.config().bypassDomains);
  }
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_FALSE(error->isVisibleTo(&w.s));
  field->setText("Пример.РФ");  // typed through an input method: keyClicks is ASCII only
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_EQ(st.pm.config().bypassDomainsList(), QStringList{"xn--e1afmkfd.xn--p1ai"});
  EXPECT_FALSE(error->isVisibleTo(&w.s));
}

TEST(BypassSection, ExportThenImportOnAFreshPreferencesFile) {
  Store a, b;
  QTemporaryDir files;
  const QString path = files.filePath("norvane-profiles.json");
  QString proposed;
  BypassSection::setFileDialogs({[&](QWidget*, const QString& name) {
                                   proposed = name;
                                   return path;
                                 },
                                 [&](QWidget*) { return path; }});
  TunnelConfig c = a.pm.config();
  c.bypassDomains = QStringList{"ozon.ru", "sber.ru"};
  c.saveBypassProfile("Russia");
  c.bypassDomains = QStringList{"example.de"};
  c.saveBypassProfile("Germany");
  a.pm.setConfig(c);
  {
    Section w(a.pm);
    w.s.exportProfiles();
    EXPECT_EQ(proposed, "norvane-profiles.json");
    EXPECT_EQ(w.s.profileNote(), "Profiles exported: 2");
  }
  Section w(b.pm);
  w.s.importProfiles();
  EXPECT_EQ(w.s.profileNote(), "Profiles imported: 2");
  EXPECT_EQ(b.pm.config().bypassProfiles, a.pm.config().bypassProfiles);

  // A file of another version, and one that is no JSON, are refused with a note.
  struct Case {
    QByteArray body;
    QString note;
  } cases[] = {
      {R"({"norvane_bypass_profiles":2,"profiles":[]})",
       "Import failed: Profiles file version 2 is not supported"},
      {"not json", "Import failed: "},
  };
  for (const Case& k : cases) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(k.body);
    f.close();
    w.s.importProfiles();
    EXPECT_TRUE(w.s.profileNote().startsWith(k.note)) << w.s.profileNote().toStdString();
  }
  EXPECT_EQ(b.pm.config().bypassProfiles, a.pm.config().bypassProfiles) << "nothing lost";
  BypassSection::setFileDialogs({[](QWidget*, const QString&) { return QString(); },
                                 [](QWidget*) { return QString(); }});
}

TEST(BypassSection, SharedListCheckboxes) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  setExtraTrustAnchors({fake.ca()});
  Store st;
  TunnelConfig c = st.pm.config();
  c.server = "127.0.0.1:8446";
  c.authProxyPort = QString::number(fake.apiPort());
  c.token = "user-token";
  c.bypassCountry = "DE";
  c.bypassBaseLists = QList<BypassBaseList>{{"DE", "Germany", {"bahn.de"}, std::nullopt}};
  c.bypassDomains = QStringList{"shop.example"};
  st.pm.setConfig(c);
  Section w(st.pm);
  // A country domain not in the own list: "Mine" clear; for a non-editor ticked and disabled.
  EXPECT_FALSE(w.find<QCheckBox>("mine:bahn.de")->isChecked());
  EXPECT_TRUE(w.find<QCheckBox>("global:bahn.de")->isChecked());
  EXPECT_FALSE(w.find<QCheckBox>("global:bahn.de")->isEnabled());

  // Not signed in at the service: the change does not go through and says so.
  QSignalSpy done(&w.s, &BypassSection::globalChangeDone);
  w.find<QCheckBox>("global:shop.example")->click();
  ASSERT_TRUE(done.wait(20000));
  EXPECT_EQ(w.s.profileNote(), "That did not go through. Check the connection and try again.");
  EXPECT_FALSE(w.find<QCheckBox>("global:shop.example")->isChecked());

  // Signed in: a suggestion is accepted, mirrored from the answer, and can be withdrawn.
  c = st.pm.config();
  c.token = fake.accessToken();
  st.pm.setConfig(c);
  w.find<QCheckBox>("global:shop.example")->click();
  EXPECT_TRUE(w.s.busy("shop.example"));
  ASSERT_TRUE(done.wait(20000));
  EXPECT_EQ(w.s.profileNote(), "Suggested — the administrator decides.");
  EXPECT_TRUE(w.find<QCheckBox>("global:shop.example")->isChecked());
  EXPECT_TRUE(w.find<QCheckBox>("global:shop.example")->isEnabled());
  w.find<QCheckBox>("global:shop.example")->click();
  ASSERT_TRUE(done.wait(20000));
  EXPECT_FALSE(w.find<QCheckBox>("global:shop.example")->isChecked());
  EXPECT_EQ(st.pm.config().bypassSuggested->value("DE").value("site"), QStringList{});

  // An editor's tick puts the domain on the country's list itself.
  c = st.pm.config();
  c.token = fake.accessToken("admin@example.com");
  c.bypassCanEditBase = true;
  st.pm.setConfig(c);
  w.find<QCheckBox>("global:shop.example")->click();
  ASSERT_TRUE(done.wait(20000));
  EXPECT_EQ(st.pm.config().bypassBaseLists->first().domains,
            (QStringList{"bahn.de", "shop.example"}));
  EXPECT_TRUE(w.find<QCheckBox>("global:shop.example")->isChecked());
  setExtraTrustAnchors({});
}

}  // namespace
