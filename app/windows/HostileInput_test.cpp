// The network and access windows under what users and the service really send: names of 1, 48,
// 260 and 1000 characters, right-to-left text and emoji, a pasted 500-character link, the wheel
// over every combo box, and the keyboard alone. Each state is laid out, checked (no button
// outside its window, no clipped label, no window taller than its screen) and photographed in
// English and Russian into build/screens/.
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include "app/core/L.h"
#include "app/testing/LayoutCheck.h"
#include "app/testing/ViewHost.h"
#include "app/testing/Wheel.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/Form.h"
#include "app/ui/ScrollPage.h"
#include "app/windows/AccessTestFixture.h"
#include "app/windows/ListForm.h"
#include "app/windows/ManageAccessView.h"
#include "app/windows/MyNetworksView.h"
#include "app/windows/ShareAccessView.h"

namespace {

// The tag is ASCII and goes into failure messages, and the test of the row layout picks its one
// pictured name by it. The text is what the window has to cope with.
struct Name {
  const char* tag;
  QString text;
};

// The list is built once and shared by reference. Tests below also pick entries by position, [3]
// for the 1000 characters and [4] for the right-to-left name, so a new entry belongs at the end.
const QList<Name>& hostileNames() {
  // The numeric tags are lengths as QString counts them: "Longname" has 8 characters, 32 of them
  // make 256, and "-end" brings that to 260. An emoji outside the basic plane counts as two, so
  // the 40 at the end of the last name add 80.
  static const QList<Name> names = {
      {"1", "a"},
      {"48", "The family network of the house by the old lakes"},
      {"260", QString("Longname").repeated(32) + "-end"},
      {"1000", QString("Ж").repeated(1000)},
      {"rtl", QStringLiteral("רשת המשפחה הגדולה שלנו - שבת שלום לכולם בבית")},
      {"emoji", QStringLiteral("🏠👨‍👩‍👧‍👦 Home ") + QStringLiteral("🎉").repeated(40)},
  };
  return names;
}

// The fixed start has 25 characters and each repeated piece 24, so the link is 25 + 21 × 24 = 529
// characters long, with no space at which a label could wrap.
QString pastedUrl() {
  return "https://example.com/join?" + QString("token%3Dabcdef0123456789").repeated(21);
}

class HostileInputTest : public SignedInAccessTest {
 protected:
  void SetUp() override {
    SignedInAccessTest::SetUp();
    // Saving a picture does not create its folder, so without this the save in check() would fail
    // on a fresh build tree.
    QDir().mkpath(NV_SCREENS_DIR);
  }
  void TearDown() override {
    // The language is a stored preference that outlives the view, so a test that ended in Russian
    // would pass it on to the next one.
    Preferences::standard().setValue("appLanguage", "en");
    SignedInAccessTest::TearDown();
  }
  void language(const QString& lang) { Preferences::standard().setValue("appLanguage", lang); }
  // Makes the fake service answer with one network, "net-x", holding one online device. The same
  // text serves as network name and as device user name, so one call strains both places.
  void networks(const QString& name) {
    fake.fault({{"path", "/access/networks"},
                {"status", 200},
                {"times", -1},
                {"body", QJsonObject{{"networks",
                                      QJsonArray{QJsonObject{
                                          {"id", "net-x"},
                                          {"name", name},
                                          {"kind", "mesh"},
                                          {"devices", QJsonArray{QJsonObject{
                                                          {"pubKey", "k1aaaaaaaaaaaa"},
                                                          {"username", name},
                                                          {"assignedIp", "10.77.0.2"},
                                                          {"online", true}}}}}}}}}});
  }
};

// Text in any script, as a paste or an input method delivers it: one key event carrying it
// (QTest's typing knows only Latin-1 keys).
void paste(QLineEdit* e, const QString& text) {
  e->setFocus();
  // With the old text selected, the key event replaces it, so the field ends up holding exactly
  // the given text.
  e->selectAll();
  QTest::sendKeyEvent(QTest::Click, e, Qt::Key_unknown, text, Qt::NoModifier);
}

// "-small-screen" on a screen less than 700 points tall, "-large-screen" on one of 900 or more
// (the small- and large-screen runs of this test).
QString screenTag() {
  const int height = QGuiApplication::primaryScreen()->availableGeometry().height();
  if (height < 700) return QStringLiteral("-small-screen");
  // Heights from 700 to 899 give an empty tag, so pictures from a middle-sized screen carry no
  // screen suffix.
  return height >= 900 ? QStringLiteral("-large-screen") : QString();
}

// Laid out, checked and, when named, photographed.
void check(QWidget* window, const QString& what, const QString& shot = {}) {
  // Pending layout work and events run before the picture and the checks, which would otherwise
  // see sizes from before the last change.
  LayoutCheck::settle(window);
  QApplication::processEvents();
  if (!shot.isEmpty()) {
    EXPECT_TRUE(window->grab().save(QStringLiteral(NV_SCREENS_DIR "/%1.png").arg(shot)));
  }
  // The faults are joined into one text and compared with the empty one, so a failure prints the
  // whole list at once, next to the state it was found in.
  EXPECT_EQ(LayoutCheck::faults(window).join('\n').toStdString(), "") << what.toStdString();
}

// Builds a fresh window for each name in each language, checks the row, then opens the rename
// prompt from that row. Both the language and the service's answer are set before the window
// exists, so it never has to change over from another state.
TEST_F(HostileInputTest, MyNetworksKeepsEveryRowUsableWhateverTheName) {
  for (const QString lang : {"en", "ru"}) {
    language(lang);
    for (const Name& n : hostileNames()) {
      networks(n.text);
      ViewHost<MyNetworksView> h([] { return new MyNetworksView; });
      ui::adoptWindow(&h.window, MyNetworksView::windowSize());
      // The rows arrive with the service's answer, some time after the window is built. This
      // asserts rather than expects because the lines below use the row pointer.
      ASSERT_TRUE(waitFor([&] { return h.view->row("net-x") != nullptr; })) << n.tag;
      // One name is pictured in each language, for example as
      // "networks-long-name-small-screen-ru"; the others are checked without a picture.
      const QString shot = QString(n.tag) == QLatin1String("260")
                               ? "networks-long-name" + screenTag() + "-" + lang
                               : QString();
      check(&h.window, QString("networks %1 %2").arg(n.tag, lang), shot);
      QWidget* row = h.view->row("net-x");
      for (const char* b : {"invite", "rename", "delete", "thisMac"}) {
        auto* button = h.find<QPushButton>(row, b);
        ASSERT_TRUE(button);
        EXPECT_TRUE(button->isVisible()) << b;
        // A button narrower than its size hint has been squeezed by the name beside it, and its
        // caption may no longer fit.
        EXPECT_GE(button->width(), button->sizeHint().width()) << b << " " << n.tag;
      }
      auto* name = h.find<ui::ElidedLabel>(row, "name");
      // The label must still report the whole name even when it draws a shortened one.
      EXPECT_EQ(name->text(), n.text);
      // A name such as "a" fits and needs no tooltip, so the tooltip is checked just where the
      // label had to shorten the text.
      if (name->isElided()) {
        EXPECT_EQ(name->toolTip(), n.text) << "the whole name on hover";
      }

      // Renaming works from the row whatever the name; a name over the limit is kept, said
      // to be too long, and cannot be sent.
      h.press(h.find<QPushButton>(row, "rename"));
      ListForm::PromptDialog* d = h.view->dialog();
      ASSERT_TRUE(d);
      check(d, QString("rename %1").arg(n.tag));
      EXPECT_TRUE(d->field()->hasFocus()) << "typing goes into the field";
      d->field()->selectAll();
      // One character over the limit is the smallest length that must be refused. The field has to
      // hold all kMaxNameLength + 1 characters, which shows that the limit disables the button and
      // does not cut the text.
      QTest::keyClicks(d->field(), QString("x").repeated(MyNetworksModel::kMaxNameLength + 1));
      EXPECT_FALSE(d->acceptButton()->isEnabled());
      EXPECT_EQ(d->field()->text().size(), MyNetworksModel::kMaxNameLength + 1);
      auto* line = h.find<QLabel>(d, "error");
      EXPECT_TRUE(line->isVisible());
      EXPECT_EQ(line->text(), ui::tooLongMessage(MyNetworksModel::kMaxNameLength));
      QTest::keyClick(d->field(), Qt::Key_Escape);
      // The prompt goes away through the event loop, so the test waits for that before this
      // round's window is destroyed.
      EXPECT_TRUE(waitFor([&] { return h.view->dialog() == nullptr; }));
    }
  }
}

// The window is as tall as what it shows: no blank stretch under a short list or the signed-out
// notice, and a list that grows grows the window until the screen ends.
TEST_F(HostileInputTest, MyNetworksIsAsTallAsItsContent) {
  const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
  struct Case {
    const char* name;
    int networks;  // -1: signed out
  };
  // The signed-out case must stay last: it clears the stored token, and nothing in the loop puts
  // it back for a later case.
  for (const Case c : {Case{"no networks", 0}, Case{"one", 1}, Case{"twelve", 12},
                       Case{"signed out", -1}}) {
    if (c.networks < 0) {
      TunnelConfig signedOut = PreferencesManager::shared().config();
      signedOut.token.clear();
      PreferencesManager::shared().setConfig(signedOut);
    }
    QJsonArray list;
    // For -1 the loop body never runs, so the signed-out case gets the same empty list as "no
    // networks".
    for (int i = 0; i < c.networks; ++i)
      list.append(QJsonObject{{"id", QString("net-%1").arg(i)},
                              {"name", QString("Network %1").arg(i)},
                              {"kind", "mesh"},
                              {"devices", QJsonArray{}}});
    fake.fault({{"path", "/access/networks"},
                {"status", 200},
                {"times", -1},
                {"body", QJsonObject{{"networks", list}}}});
    ViewHost<MyNetworksView> h([] { return new MyNetworksView; });
    ui::adoptWindow(&h.window, MyNetworksView::windowSize());
    // Loading is awaited for the signed-in cases alone; the signed-out window is checked as it
    // stands.
    if (c.networks >= 0) {
      ASSERT_TRUE(waitFor([&] { return h.view->model()->loaded(); })) << c.name;
    }
    check(&h.window, c.name, QString("networks-fit-%1%2-en").arg(c.networks).arg(screenTag()));
    auto* page = h.find<ui::ScrollPage>("page");
    // The shortfall is the height the content still lacks, negative when there is room to spare. A
    // frame of 500 with a shortfall of 120 needs 620, which fits a screen of 800; on one of 600
    // the window must fill the screen instead.
    const bool fits = h.window.frameGeometry().height() + page->shortfall() <= free.height();
    if (fits) {
      // Up to 24 points of spare height pass: a shortfall of -10 leaves 10 and is accepted, one of
      // -40 leaves 40 and fails.
      EXPECT_LE(-page->shortfall(), 24) << c.name << ": blank under the content";
      EXPECT_FALSE(page->verticalScrollBar()->isVisible()) << c.name;
    } else {
      // (Less a title bar's worth where the platform reports no frame.)
      EXPECT_GE(h.window.frameGeometry().height(), free.height() - 32)
          << c.name << ": as tall as it can";
    }
  }
}

TEST_F(HostileInputTest, MyNetworksCreateSaysWhenANameIsTooLong) {
  ViewHost<MyNetworksView> h([] { return new MyNetworksView; });
  ui::adoptWindow(&h.window, MyNetworksView::windowSize());
  ASSERT_TRUE(waitFor([&] { return h.view->model()->loaded(); }));
  paste(h.find("newName"), pastedUrl());
  EXPECT_EQ(h.find("newName")->text(), pastedUrl()) << "a paste is never cut";
  EXPECT_FALSE(h.find<QPushButton>("create")->isEnabled());
  EXPECT_TRUE(h.find<QLabel>("nameTooLong")->isVisible());
  check(&h.window, "create with a pasted link", "networks-name-too-long" + screenTag() + "-en");
  // A name within the limit must bring the button back and take the message away, so the refusal
  // follows the current text and does not stick.
  h.type("newName", "Home");
  EXPECT_TRUE(h.find<QPushButton>("create")->isEnabled());
  EXPECT_FALSE(h.find<QLabel>("nameTooLong")->isVisible());
}

TEST_F(HostileInputTest, ShareAccessOffersNoNetworkAndFitsASmallScreen) {
  TunnelConfig c = PreferencesManager::shared().config();
  // The window reads its networks from the stored account, so they are written there before it is
  // built. The second one has the 1000-character name, which must not push the combo box or the
  // window out of shape.
  c.networksJSON = QJsonDocument(QJsonArray{QJsonObject{{"id", "net-home"}, {"name", "Home"}},
                                            QJsonObject{{"id", "net-long"},
                                                        {"name", hostileNames()[3].text}}})
                       .toJson(QJsonDocument::Compact);
  PreferencesManager::shared().setConfig(c);
  const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
  for (const QString lang : {"en", "ru"}) {
    language(lang);
    ViewHost<ShareAccessView> share([] { return new ShareAccessView({}); });
    ui::adoptWindow(&share.window, ShareAccessView::windowSize());
    auto* m = share.view->model();
    // The quote has to be ready before the selections are noted below; one arriving later could
    // change them and look like the wheel's doing.
    ASSERT_TRUE(waitFor([&] { return m->quote().walletReady; }));
    QComboBox* network = share.find<QComboBox>("network");
    ASSERT_TRUE(network->isVisible());
    EXPECT_EQ(network->currentData().toString(), "") << "the default is no network";
    EXPECT_EQ(network->currentText(), L("No network (default)"));

    // The wheel over every box changes nothing.
    const QString sku = m->selectedSku, payFrom = m->selectedPayFrom;
    // Hidden boxes are skipped, because the wheel is tried just when isVisible() is true. The
    // three model values are then compared as well, so a change that reached the model is noticed
    // too.
    for (QComboBox* box : share.view->findChildren<QComboBox*>())
      EXPECT_FALSE(box->isVisible() && wheelOver(box)) << box->objectName().toStdString();
    EXPECT_EQ(m->selectedSku, sku);
    EXPECT_EQ(m->selectedNetworkId, "");
    EXPECT_EQ(m->selectedPayFrom, payFrom);

    // Escape in an open list closes the list, not the window.
    network->setFocus();
    network->showPopup();
    ASSERT_TRUE(waitFor([] { return QApplication::activePopupWidget() != nullptr; }));
    // An open list is a window of its own, so the key is sent to that popup and not to the combo
    // box.
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
    EXPECT_TRUE(waitFor([] { return QApplication::activePopupWidget() == nullptr; }));
    EXPECT_TRUE(share.window.isVisible());

    // The entry is found by its network id, not its shown text, so the same line works in both
    // languages.
    network->setCurrentIndex(network->findData("net-home"));
    paste(share.find("name"), hostileNames()[4].text);
    EXPECT_EQ(m->name, hostileNames()[4].text);
    share.click("generate");
    // The confirmation may or may not appear, so it is accepted when there is one and the test
    // goes on either way.
    if (auto* confirm = share.view->confirmation()) {
      share.press(confirm->acceptButton());
    }
    ASSERT_TRUE(waitFor([&] { return m->invite().has_value(); }))
        << m->errorMsg().value_or("").toStdString();
    // The network chosen in the box must reach the link, since the link is what the invited person
    // receives.
    EXPECT_TRUE(m->joinLink(*m->invite()).contains("&network=net-home"));
    share.click("copyLink");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), m->joinLink(*m->invite()));
    EXPECT_EQ(share.find<QPushButton>("copyLink")->text(), L("Link copied ✓")) << "a sign it worked";
    check(&share.window, "share with an invite " + lang, "share-invite" + screenTag() + "-" + lang);
    // A screen with room shows the whole invite: the window grows rather than scroll it.
    auto* page = share.find<ui::ScrollPage>("page");
    const int whole = share.window.frameGeometry().height() + page->shortfall();
    if (whole <= free.height()) {
      EXPECT_FALSE(page->verticalScrollBar()->isVisible())
          << lang.toStdString() << ": the invite scrolls in a window of "
          << share.window.height() << " on a screen of " << free.height() << " (needs " << whole
          << ")";
    }
    // Where it still scrolls, the new invite was scrolled into view.
    auto* copy = share.find<QPushButton>("copyLink");
    // The button's corner is mapped into the viewport's coordinates, where the viewport starts at
    // 0,0. Being contained there means the whole button can be seen, not just a part of it.
    const QRect shown(copy->mapTo(page->viewport(), QPoint()), copy->size());
    EXPECT_TRUE(page->viewport()->rect().contains(shown)) << lang.toStdString();
    EXPECT_LE(share.window.frameGeometry().height(), free.height());
    // The height alone is not enough: a window that fits can still hang over an edge, so its
    // position is checked as well.
    EXPECT_TRUE(free.contains(share.window.frameGeometry()));
    for (const char* b : {"generate", "close"})
      EXPECT_TRUE(share.find<QPushButton>(b)->isVisible()) << b;
  }
}

// An invite may have been paid for: cancelling it asks first, and "no" keeps it.
TEST_F(HostileInputTest, CancellingAnInviteAsksFirst) {
  // The invite is made directly through the service call, so the test depends on the managing
  // window alone and knows the token that names its row.
  const AccessHooks::Account a = AccessHooks::account();
  auto made = run(AccessAPIService::createInvite(a.baseURL, a.token, hostileNames()[3].text, "day",
                                                 "wallet", a.tlsSkipVerify, "net-home"));
  ASSERT_TRUE(made.ok());
  const QString row = "invite:" + made.value().token;
  ViewHost<ManageAccessView> access([] { return new ManageAccessView; });
  ASSERT_TRUE(waitFor([&] { return access.view->row(row) != nullptr; }));
  check(&access.window, "manage access with a long invite name",
        "manage-access-long-name" + screenTag() + "-en");
  access.press(access.find<QPushButton>(access.view->row(row), "cancel"));
  ASSERT_TRUE(access.view->confirmation());
  check(access.view->confirmation(), "cancel confirmation");
  QTest::keyClick(access.view->confirmation(), Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return access.view->confirmation() == nullptr; }));
  // Lets work queued by the closing prompt run, so a removal it had started gets a chance to show
  // before the row is checked.
  QApplication::processEvents();
  EXPECT_TRUE(access.view->row(row) != nullptr) << "declined: the invite stays";
  // The second round accepts. The row goes once the service has answered, hence the wait and not
  // an immediate check.
  access.press(access.find<QPushButton>(access.view->row(row), "cancel"));
  access.press(access.view->confirmation()->acceptButton());
  EXPECT_TRUE(waitFor([&] { return access.view->row(row) == nullptr; }));
}

}  // namespace
