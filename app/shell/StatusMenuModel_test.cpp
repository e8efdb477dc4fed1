/*
 * Pins the menu that buildStatusMenu() makes from a MenuInputs value, with no widget or display
 * involved. The tests start from fresh() or signedIn(), change a few inputs, build the menu and
 * compare the result. Whole lists are turned into text lines by flatten() or topLevel(), so one
 * comparison covers order, wording, enabled state and ticks, while find() picks out single items
 * whose action, tint or data matters. The texts depend on the appLanguage preference, which
 * outlives a single test, so it has to be set before a menu is built, and the fixture sets it and
 * removes it around every test.
 */
#include "app/shell/StatusMenuModel.h"

#include <gtest/gtest.h>

#include "app/core/Preferences.h"
#include "app/testing/QtPrinters.h"
#include "app/tunnel/FailureCause.h"

namespace {

// One line per item: "text" plus " [off]" when disabled, " [x]" when checked, "---" for a
// separator, "<bandwidth>" for the panel; a submenu follows its item, indented.
void flatten(const QList<MenuItem>& items, QStringList& out, const QString& indent = {}) {
  for (const auto& m : items) {
    // Separators leave the loop early because MenuItem::separator() sets enabled to false; falling
    // through would print them as an empty text with " [off]".
    if (m.kind == MenuItem::Kind::separator) {
      out << indent + QStringLiteral("---");
      continue;
    }
    if (m.kind == MenuItem::Kind::bandwidth) {
      out << indent + QStringLiteral("<bandwidth>");
      continue;
    }
    QString line = indent + m.text;
    // The order of the two marks is fixed: an item that is both disabled and ticked reads "Network
    // connected [off] [x]", and expected lists must spell it that way.
    if (!m.enabled) line += QStringLiteral(" [off]");
    // An unset check mark and one set to false print the same, so these lines cannot tell an item
    // without a tick from an unticked one.
    if (m.checked.value_or(false)) line += QStringLiteral(" [x]");
    out << line;
    // Two more spaces per level: "Nothing yet" sits in the "Bypassed now (0)" submenu of the
    // bypass submenu, so it is printed with four.
    if (!m.submenu.isEmpty()) flatten(m.submenu, out, indent + QStringLiteral("  "));
  }
}

// Same line format as flatten(), but without what is inside the submenus, so the state table need
// not repeat their contents. It relies on flatten() appending to its output: one call per item
// adds up to the full list.
QStringList topLevel(const QList<MenuItem>& items) {
  QStringList out;
  for (const auto& m : items) {
    QList<MenuItem> one{m};
    // The submenu is removed from a copy; the caller's menu keeps its own.
    one[0].submenu.clear();
    flatten(one, out);
  }
  return out;
}

// Searches depth first: an item is compared before its own submenu, and that submenu before the
// next sibling, so with equal texts the first in reading order wins. The match is on the whole
// text, so looking for "Connect" does not find "Disconnect". The result points into the given
// list: a menu built inside the same expression is gone at the end of that statement, so keep the
// menu in a variable when the pointer is stored. Gives nullptr when nothing matches.
const MenuItem* find(const QList<MenuItem>& items, const QString& text) {
  for (const auto& m : items) {
    if (m.text == text) return &m;
    if (auto* s = find(m.submenu, text)) return s;
  }
  return nullptr;
}

class StatusMenuModelTest : public ::testing::Test {
 protected:
  // The tests compare literal English texts, so the language is forced here instead of following
  // the machine. Tests that switch to Russian set the key again themselves.
  void SetUp() override { Preferences::standard().setValue("appLanguage", QStringLiteral("en")); }
  void TearDown() override { Preferences::standard().remove("appLanguage"); }

  // The signed-out starting point: neither a token nor a device key is set here, and the state
  // keeps its default, which the menu shows as Disconnected.
  static MenuInputs fresh() {
    MenuInputs in;
    in.config = TunnelConfig::builtIn();
    in.shortVersion = QStringLiteral("1.0");
    in.buildVersion = QStringLiteral("1");
    // A constant instead of the current time, so the inputs are the same on every run.
    in.nowMs = 1'700'000'000'000;
    return in;
  }
  // fresh() plus an account. This turns "Sign In to Connect…" into "Connect" and adds "Support
  // Chat…" to the top level.
  static MenuInputs signedIn() {
    MenuInputs in = fresh();
    in.config.token = QStringLiteral("tok");
    in.config.lastEmail = QStringLiteral("ann@example.com");
    return in;
  }
};

// The one test that compares the complete tree, submenus included, so adding, moving or renaming
// an item in the default menu has to be repeated in this list.
TEST_F(StatusMenuModelTest, FreshInstallShowsTheWholeMenu) {
  QStringList lines;
  flatten(buildStatusMenu(fresh()), lines);
  const QStringList want = {
      "○ Disconnected [off]",
      "---",
      "Sign In to Connect…",
      "---",
      "Networks",
      "  I Have an Invite…",
      "Bypass profile",
      "  No profile [x]",
      "  Suggest what to bypass…",
      "  Check a site that will not open…",
      "  ---",
      "  Bypassed now (0)",
      "    Nothing yet [off]",
      "  Edit Profiles…",
      "Account",
      "  Sign In…",
      "App",
      "  Logs…",
      "  Managed Routes…",
      "  Settings…",
      "  ---",
      "  Start at Login",
      "---",
      "v1.0 (1) [off]",
      "Quit",
  };
  EXPECT_EQ(lines, want);
}

// The top level for each state of the tunnel manager, in both languages.
TEST_F(StatusMenuModelTest, TopLevelPerStateInBothLanguages) {
  struct Case {
    const char* name;
    const char* lang;
    // Applied on top of fresh() or signedIn(), so a case names just the inputs that differ from
    // that base.
    std::function<void(MenuInputs&)> set;
    QStringList want;
  };
  // Shared by the English and the Russian connected cases, so these two differ in language alone.
  auto connected = [](MenuInputs& in) {
    in.state = TunnelState::connected();
    in.exitIP = QStringLiteral("203.0.113.7");
  };
  const QList<Case> cases = {
      {"disconnected ru", "ru", [](MenuInputs&) {},
       {"○ Отключено [off]", "---", "Войти, чтобы подключиться…", "---", "Сети", "Профиль обхода", "Аккаунт",
        "Приложение", "---", "v1.0 (1) [off]", "Выйти"}},
      {"connecting", "en", [](MenuInputs& in) { in.state = TunnelState::connecting(); },
       {"○ Connecting… [off]", "---", "Disconnect", "---", "Networks", "Bypass profile",
        "Account", "Support Chat…", "App", "---", "v1.0 (1) [off]", "Disconnect and Quit"}},
      {"connecting, server full, unprotected", "en",
       [](MenuInputs& in) {
         // serverFull replaces the "Connecting…" wording, and the protection warning is added
         // after it. unprotected and trafficExposed are both set, yet the warning must appear
         // once.
         in.state = TunnelState::connecting();
         in.serverFull = true;
         in.unprotected = true;
         in.trafficExposed = true;
       },
       {"○ The server is full right now — retrying — traffic NOT protected [off]", "---",
        "Disconnect", "---", "Networks", "Bypass profile",
        "Account", "Support Chat…", "App", "---", "v1.0 (1) [off]", "Disconnect and Quit"}},
      {"connecting, nothing holds the kill switch", "en",
       [](MenuInputs& in) {
         // trafficExposed is enough for the warning, without unprotected.
         in.state = TunnelState::connecting();
         in.trafficExposed = true;
       },
       {"○ Connecting… — traffic NOT protected [off]", "---", "Disconnect", "---",
        "Networks", "Bypass profile", "Account", "Support Chat…", "App", "---",
        "v1.0 (1) [off]", "Disconnect and Quit"}},
      {"between two starts of the client ru", "ru",
       [](MenuInputs& in) {
         // The failure text is given in English and still comes out in Russian, with its number
         // kept: "Reconnecting in 2s…" becomes "Переподключение через 2 с…". retrying stays false
         // here, so the switch offers to connect and the last item is the plain quit; the later
         // cases with retrying set show the other side.
         in.state = TunnelState::failed(QStringLiteral("Reconnecting in 2s…"));
         in.trafficExposed = true;
       },
       {"○ Ошибка: Переподключение через 2 с… — трафик НЕ защищён [off]", "---", "Подключить", "---",
        "Сети", "Профиль обхода", "Аккаунт", "Чат поддержки…", "Приложение", "---",
        "v1.0 (1) [off]", "Выйти"}},
      {"connected", "en", connected,
       {" ● Connected  →  203.0.113.7 ", "---", "Disconnect", "<bandwidth>", "---", "Networks",
        "Bypass profile", "Account", "Support Chat…", "App", "---", "v1.0 (1) [off]",
        "Disconnect and Quit"}},
      {"connected ru", "ru", connected,
       {" ● Подключено  →  203.0.113.7 ", "---", "Отключить", "<bandwidth>", "---", "Сети",
        "Профиль обхода", "Аккаунт", "Чат поддержки…", "Приложение", "---", "v1.0 (1) [off]",
        "Отключить и выйти"}},
      {"connected, SOCKS, console, device address, no internet", "en",
       [](MenuInputs& in) {
         // An exit address is set, but noInternet wins the status line and the address is left
         // out. The device address gets a line of its own above the separator, and the SOCKS
         // address sits right below the switch.
         in.state = TunnelState::connected();
         in.noInternet = true;
         in.socksActive = true;
         in.exitIP = QStringLiteral("203.0.113.7");
         in.deviceAddress = QStringLiteral("a1b2c3d4e5");
         in.config.fleetConsoleURL = QStringLiteral("https://console.example/");
       },
       {" ● Connected — no internet past the server ", " This device: a1b2c3d4e5 ", "---",
        "Disconnect", "SOCKS → 127.0.0.1:1080", "<bandwidth>", "---", "Networks",
        "Bypass profile", "Account", "Support Chat…", "App", "---", "v1.0 (1) [off]",
        "Disconnect and Quit"}},
      {"connected, SOCKS, system proxy set by hand", "ru",
       [](MenuInputs& in) {
         // systemProxyByHand changes the SOCKS line alone, by a note in brackets. Without an exit
         // address the status line ends after the word for connected, with no arrow.
         in.state = TunnelState::connected();
         in.socksActive = true;
         in.systemProxyByHand = true;
       },
       {" ● Подключено ", "---", "Отключить", "SOCKS → 127.0.0.1:1080 (задайте вручную)",
        "<bandwidth>", "---", "Сети", "Профиль обхода", "Аккаунт", "Чат поддержки…",
        "Приложение", "---", "v1.0 (1) [off]", "Отключить и выйти"}},
      // The tunnels are lost: never "Connected", but still a session to disconnect.
      {"connected, SOCKS, server not answering", "en",
       [](MenuInputs& in) {
         // The state stays connected, so the switch, the SOCKS line and the usage panel remain;
         // serverNotAnswering changes the status line alone. The exit address is set to show that
         // it is dropped from that line.
         in.state = TunnelState::connected();
         in.socksActive = true;
         in.serverNotAnswering = true;
         in.exitIP = QStringLiteral("203.0.113.7");
       },
       {" ○ Server not answering — retrying  [off]", "---", "Disconnect",
        "SOCKS → 127.0.0.1:1080", "<bandwidth>", "---", "Networks", "Bypass profile", "Account",
        "Support Chat…", "App", "---", "v1.0 (1) [off]", "Disconnect and Quit"}},
      {"connected, SOCKS, server not answering ru", "ru",
       [](MenuInputs& in) {
         in.state = TunnelState::connected();
         in.socksActive = true;
         in.serverNotAnswering = true;
       },
       {" ○ Сервер не отвечает — повторяем  [off]", "---", "Отключить",
        "SOCKS → 127.0.0.1:1080", "<bandwidth>", "---", "Сети", "Профиль обхода", "Аккаунт",
        "Чат поддержки…", "Приложение", "---", "v1.0 (1) [off]", "Отключить и выйти"}},
      // The server answers and closes: it is there; the reason line says what to change.
      {"connected, SOCKS, the server refuses the key", "en",
       [](MenuInputs& in) {
         in.state = TunnelState::connected();
         in.socksActive = true;
         in.serverNotAnswering = true;
         // The hint text is produced inside the lambda, which runs after the loop has set the
         // case's language. Made earlier, while the table is being built, it would come out in the
         // fixture's English in the Russian cases too.
         in.failureHint = FailureCause{FailureCause::Kind::key, {}}.text();
         // Chooses between two wordings for lost tunnels: true gives "Server refuses the
         // connection", false gives "Server not answering". The hint line below is shown either
         // way.
         in.failureServerAnswered = true;
       },
       {" ○ Server refuses the connection — retrying  [off]",
        "⚠ The server closed the sign-in: the key in Settings may be out of date. Sign out and "
        "sign in again",
        "---", "Disconnect", "SOCKS → 127.0.0.1:1080", "<bandwidth>", "---", "Networks",
        "Bypass profile", "Account", "Support Chat…", "App", "---", "v1.0 (1) [off]",
        "Disconnect and Quit"}},
      {"connected, SOCKS, REALITY refused ru", "ru",
       [](MenuInputs& in) {
         in.state = TunnelState::connected();
         in.socksActive = true;
         in.serverNotAnswering = true;
         in.failureHint = FailureCause{FailureCause::Kind::reality, {}}.text();
         in.failureServerAnswered = true;
       },
       {" ○ Сервер отклоняет подключение — повторяем  [off]",
        "⚠ Сервер не завершил рукопожатие REALITY: открытый ключ, короткий ID или имя сервера в "
        "Настройках, возможно, не совпадают с серверными. Выйдите из аккаунта и войдите снова",
        "---", "Отключить", "SOCKS → 127.0.0.1:1080", "<bandwidth>", "---", "Сети",
        "Профиль обхода", "Аккаунт", "Чат поддержки…", "Приложение", "---", "v1.0 (1) [off]",
        "Отключить и выйти"}},
      // The server is down: not answering is the truth, and the reason line says so.
      {"connected, SOCKS, the server is down", "en",
       [](MenuInputs& in) {
         in.state = TunnelState::connected();
         in.socksActive = true;
         in.serverNotAnswering = true;
         // failureServerAnswered is left false, so the status keeps "Server not answering" even
         // though a hint is present: the flag decides the wording, not the hint.
         in.failureHint = FailureCause{FailureCause::Kind::refused, {}}.text();
       },
       {" ○ Server not answering — retrying  [off]",
        "⚠ Nothing answers at the server address (connection refused). Check the server address "
        "and port",
        "---", "Disconnect", "SOCKS → 127.0.0.1:1080", "<bandwidth>", "---", "Networks",
        "Bypass profile", "Account", "Support Chat…", "App", "---", "v1.0 (1) [off]",
        "Disconnect and Quit"}},
      // The same cause again and again: why, and what to change, right under the state.
      {"connecting, failing for one cause", "en",
       [](MenuInputs& in) {
         in.state = TunnelState::connecting();
         in.retrying = true;
         in.trafficExposed = true;
         // The menu prints the hint as given and puts "⚠ " in front. It stands between the status
         // line and the separator, which moves the switch from the third place to the fourth.
         in.failureHint = QStringLiteral("The server does not use TLS on this port: turn TLS off "
                                         "in Settings, under Advanced");
       },
       {"○ Connecting… — traffic NOT protected [off]",
        "⚠ The server does not use TLS on this port: turn TLS off in Settings, under Advanced",
        "---", "Disconnect", "---", "Networks", "Bypass profile", "Account", "Support Chat…",
        "App", "---", "v1.0 (1) [off]", "Disconnect and Quit"}},
      {"connecting, failing for one cause ru", "ru",
       [](MenuInputs& in) {
         in.state = TunnelState::connecting();
         in.retrying = true;
         in.trafficExposed = true;
         in.failureHint = QStringLiteral("Сервер не использует TLS на этом порту");
       },
       {"○ Подключение… — трафик НЕ защищён [off]", "⚠ Сервер не использует TLS на этом порту",
        "---", "Отключить", "---", "Сети", "Профиль обхода", "Аккаунт", "Чат поддержки…",
        "Приложение", "---", "v1.0 (1) [off]", "Отключить и выйти"}},
      // The back-off after the client ended by itself: the user can stop the retries.
      {"waiting to start the client again", "en",
       [](MenuInputs& in) {
         // A failed state normally offers "Connect" and "Quit". retrying turns these into
         // "Disconnect" and "Disconnect and Quit", because there is still something to stop.
         in.state = TunnelState::failed(QStringLiteral("Reconnecting in 4s…"));
         in.retrying = true;
         in.trafficExposed = true;
       },
       {"○ Error: Reconnecting in 4s… — traffic NOT protected [off]", "---", "Disconnect", "---",
        "Networks", "Bypass profile", "Account", "Support Chat…", "App", "---", "v1.0 (1) [off]",
        "Disconnect and Quit"}},
      // The daemon crashed and left its kill switch: nothing leaves, and the line says so.
      {"kill switch holds while the client starts again", "en",
       [](MenuInputs& in) {
         // The held wording takes the place that the "NOT protected" warning has in the cases with
         // trafficExposed.
         in.state = TunnelState::connecting();
         in.retrying = true;
         in.trafficHeld = true;
       },
       {"○ Connecting… — traffic held by the kill switch [off]", "---", "Disconnect", "---",
        "Networks", "Bypass profile", "Account", "Support Chat…", "App", "---", "v1.0 (1) [off]",
        "Disconnect and Quit"}},
      {"kill switch holds while the client starts again ru", "ru",
       [](MenuInputs& in) {
         in.state = TunnelState::connecting();
         in.retrying = true;
         in.trafficHeld = true;
       },
       {"○ Подключение… — «Блокировка без VPN» не выпускает трафик [off]", "---", "Отключить",
        "---", "Сети", "Профиль обхода", "Аккаунт", "Чат поддержки…", "Приложение", "---",
        "v1.0 (1) [off]", "Отключить и выйти"}},
      // Disconnected with a crashed daemon's rules left: still held, and how to release them.
      {"kill switch holds after the disconnect", "en",
       [](MenuInputs& in) { in.trafficHeld = true; },
       {"○ Disconnected — traffic held by the kill switch: Connect, then Disconnect, to release "
        "it [off]",
        "---", "Connect", "---", "Networks", "Bypass profile", "Account", "Support Chat…", "App",
        "---", "v1.0 (1) [off]", "Quit"}},
      {"kill switch holds after the disconnect ru", "ru",
       [](MenuInputs& in) { in.trafficHeld = true; },
       {"○ Отключено — «Блокировка без VPN» не выпускает трафик: снимается подключением "
        "и отключением [off]",
        "---", "Подключить", "---", "Сети", "Профиль обхода", "Аккаунт", "Чат поддержки…",
        "Приложение", "---", "v1.0 (1) [off]", "Выйти"}},
      {"waiting to start the client again ru", "ru",
       [](MenuInputs& in) {
         // Neither trafficExposed nor trafficHeld is set, so nothing follows the error text.
         in.state = TunnelState::failed(QStringLiteral("Reconnecting in 4s…"));
         in.retrying = true;
       },
       {"○ Ошибка: Переподключение через 4 с… [off]", "---", "Отключить", "---", "Сети",
        "Профиль обхода", "Аккаунт", "Чат поддержки…", "Приложение", "---", "v1.0 (1) [off]",
        "Отключить и выйти"}},
      {"failed, entitlement expired, history", "en",
       [](MenuInputs& in) {
         // A failure text such as "boom" is shown unchanged after "Error: ". The expired
         // entitlement puts "Pay…" right under the status line, and the usage history brings the
         // panel in although no tunnel is up.
         in.state = TunnelState::failed(QStringLiteral("boom"));
         in.entitlementExpired = true;
         in.hasUsageHistory = true;
       },
       {"○ Error: boom [off]", "Pay…", "---", "Connect", "<bandwidth>", "---", "Networks",
        "Bypass profile", "Account", "Support Chat…", "App", "---", "v1.0 (1) [off]", "Quit"}},
      {"update, critical, with checksum", "en",
       [](MenuInputs& in) {
         // The update goes above the status line with its own separator, which moves everything
         // else down by two. The fourth value is the checksum; having one selects the "install …
         // and restart" wording.
         in.update = UpdateChecker::Available{QStringLiteral("2.0"), 2, QUrl("https://u.example/a"),
                                              QStringLiteral("ab"), 0};
         in.urgency = UpdateChecker::Urgency::critical;
       },
       {"This version is no longer supported — install 2.0 and restart", "---",
        "○ Disconnected [off]", "---", "Connect", "---", "Networks", "Bypass profile", "Account",
        "Support Chat…", "App", "---", "v1.0 (1) [off]", "Quit"}},
      {"update installing", "en",
       [](MenuInputs& in) {
         in.update = UpdateChecker::Available{QStringLiteral("2.0"), 2, QUrl("https://u.example/a"),
                                              std::nullopt, 0};
         // installing overrides the download wording that an update without a checksum would get,
         // and disables the item, so the click cannot be repeated meanwhile.
         in.installing = true;
       },
       {"Installing 2.0… [off]", "---", "○ Disconnected [off]", "---", "Connect", "---",
        "Networks", "Bypass profile", "Account", "Support Chat…", "App", "---",
        "v1.0 (1) [off]", "Quit"}},
  };
  for (const auto& c : cases) {
    // Must come before c.set(), since some cases build their hint text there, and before
    // buildStatusMenu().
    Preferences::standard().setValue("appLanguage", QString::fromLatin1(c.lang));
    // The first case is a fresh install without an account; the others are signed in.
    MenuInputs in = &c == &cases.front() ? fresh() : signedIn();
    c.set(in);
    // EXPECT rather than ASSERT, so a failing case is reported by name and the remaining ones
    // still run.
    EXPECT_EQ(topLevel(buildStatusMenu(in)), c.want) << c.name;
  }
}

// Walks one MenuInputs through several states. Flags carry over from step to step, so each must be
// cleared before the next state that should not have it; a serverNotAnswering or failureHint left
// behind would change the lines checked later.
TEST_F(StatusMenuModelTest, SwitchAndStatusLineActionsFollowTheState) {
  MenuInputs in = signedIn();
  in.state = TunnelState::connected();
  auto menu = buildStatusMenu(in);
  // Without an update the status line is item 0. When connected, clicking it copies the route.
  EXPECT_EQ(menu[0].action, MenuAction::copyRoute);
  EXPECT_EQ(menu[0].tint, MenuTint::green);
  EXPECT_EQ(find(menu, "Disconnect")->tint, MenuTint::stop);
  in.serverNotAnswering = true;
  menu = buildStatusMenu(in);
  // With the tunnels lost the line does nothing when clicked. It keeps the dark statusOn look and
  // turns red, while the switch below still stops the session.
  EXPECT_EQ(menu[0].action, MenuAction::none);
  EXPECT_EQ(menu[0].tint, MenuTint::red);
  EXPECT_EQ(menu[0].look, MenuLook::statusOn);
  EXPECT_EQ(find(menu, "Disconnect")->action, MenuAction::toggleTunnel);
  in.serverNotAnswering = false;
  in.state = TunnelState::connecting();
  menu = buildStatusMenu(in);
  EXPECT_EQ(menu[0].action, MenuAction::none);
  // Status line, separator, switch: index 2 holds as long as there is no update, hint or other
  // line above the separator.
  EXPECT_EQ(menu[2].text, "Disconnect");
  EXPECT_EQ(menu[2].action, MenuAction::toggleTunnel) << "a starting client can be stopped";
  in.failureHint = QStringLiteral("Turn TLS off in Settings");
  menu = buildStatusMenu(in);
  // The hint has taken index 1, the place of the separator, and can be clicked.
  EXPECT_EQ(menu[1].action, MenuAction::showSettings) << "the place to change it";
  EXPECT_EQ(menu[1].tint, MenuTint::orange);
  in.failureHint.reset();
  in.state = TunnelState::failed(QStringLiteral("Reconnecting in 4s…"));
  in.retrying = true;
  menu = buildStatusMenu(in);
  // Exact matching matters here: "Disconnect" is in the menu and must not count as "Connect".
  EXPECT_EQ(find(menu, "Connect"), nullptr);
  EXPECT_EQ(find(menu, "Disconnect")->action, MenuAction::toggleTunnel);
  EXPECT_EQ(find(menu, "Disconnect")->tint, MenuTint::stop);
  in.retrying = false;
  in.state = TunnelState::disconnected();
  menu = buildStatusMenu(in);
  // The same action serves both directions; the text and the tint tell the user which one it is:
  // go for connecting, stop for disconnecting.
  EXPECT_EQ(find(menu, "Connect")->tint, MenuTint::go);
  EXPECT_EQ(find(menu, "Connect")->action, MenuAction::toggleTunnel);
}

// Signed out, the switch leads to the sign-in window; an invite's device key is a session too.
TEST_F(StatusMenuModelTest, SignedOutTheSwitchLeadsToSignIn) {
  // No token and no device key, so starting a tunnel is not offered and the switch opens the login
  // window instead.
  MenuInputs in = fresh();
  auto menu = buildStatusMenu(in);
  EXPECT_EQ(find(menu, "Connect"), nullptr);
  ASSERT_NE(find(menu, "Sign In to Connect…"), nullptr);
  EXPECT_EQ(find(menu, "Sign In to Connect…")->action, MenuAction::showLogin);
  // The device key alone, still without a token, is enough to bring "Connect" back.
  in.config.deviceKeyHex = QString(128, QLatin1Char('a'));
  menu = buildStatusMenu(in);
  ASSERT_NE(find(menu, "Connect"), nullptr);
  EXPECT_EQ(find(menu, "Connect")->action, MenuAction::toggleTunnel);
  // A tunnel still running after the sign-out can always be stopped.
  in = fresh();
  // The running state is looked at before the missing session; otherwise signing out would leave a
  // tunnel that the menu could not stop.
  in.state = TunnelState::connected();
  EXPECT_EQ(find(buildStatusMenu(in), "Disconnect")->action, MenuAction::toggleTunnel);
}

// One meaning per key: Ctrl+Q is the Quit item's, whatever its text; quitting with the tunnel
// left running has its own name in the App menu (while something runs) and no key.
TEST_F(StatusMenuModelTest, QuitKeyAndTheQuitThatKeepsTheTunnel) {
  MenuInputs in = signedIn();
  // With nothing running there is no tunnel to keep, so the extra item must be absent from all
  // submenus too, which find() searches.
  EXPECT_EQ(find(buildStatusMenu(in), "Quit and Keep the Tunnel Running"), nullptr);
  in.state = TunnelState::connected();
  // Kept in a variable because the pointer stored in the next statement points into it.
  const auto menu = buildStatusMenu(in);
  const MenuItem* keep = find(menu, "Quit and Keep the Tunnel Running");
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(keep->action, MenuAction::quitKeepingTunnel);
  EXPECT_TRUE(keep->shortcut.isEmpty());
  // The text changes with the state, but the key and the action stay those of the quit item.
  EXPECT_EQ(find(menu, "Disconnect and Quit")->shortcut, "Ctrl+Q");
  EXPECT_EQ(find(menu, "Disconnect and Quit")->action, MenuAction::quitApp);
}

// Two independent choices: the urgency selects the opening words and the tint, and the checksum
// selects the ending and the action. For example, warn with a checksum gives "Time to update to
// 3.1 — install and restart" and installUpdate; without one it ends in "download…" and opens the
// update.
TEST_F(StatusMenuModelTest, UpdateItemTextsAndActions) {
  struct Case {
    UpdateChecker::Urgency urgency;
    // Whether the offered update carries a checksum.
    bool sum;
    const char* text;
    MenuAction action;
    MenuTint tint;
  };
  using U = UpdateChecker::Urgency;
  const QList<Case> cases = {
      {U::info, true, "Install 3.1 and restart", MenuAction::installUpdate, MenuTint::accent},
      {U::info, false, "Update available: 3.1 — download…", MenuAction::openUpdate,
       MenuTint::accent},
      {U::warn, true, "Time to update to 3.1 — install and restart", MenuAction::installUpdate,
       MenuTint::orange},
      {U::warn, false, "Time to update to 3.1 — download…", MenuAction::openUpdate,
       MenuTint::orange},
      {U::critical, false, "This version is no longer supported — download 3.1…",
       MenuAction::openUpdate, MenuTint::red},
  };
  for (const auto& c : cases) {
    MenuInputs in = fresh();
    in.update = UpdateChecker::Available{
        QStringLiteral("3.1"), 3, QUrl("https://u.example/a"),
        c.sum ? std::optional<QString>(QStringLiteral("ff")) : std::nullopt, 0};
    in.urgency = c.urgency;
    const auto menu = buildStatusMenu(in);
    // The update stands first, before the status line. The literals hold dashes and ellipses
    // outside ASCII, hence fromUtf8.
    EXPECT_EQ(menu[0].text, QString::fromUtf8(c.text));
    EXPECT_EQ(menu[0].action, c.action) << c.text;
    EXPECT_EQ(menu[0].tint, c.tint) << c.text;
  }
}

TEST_F(StatusMenuModelTest, NetworksListAndSubmenus) {
  MenuInputs in = signedIn();
  // Covers three kinds of entry: n1 is the primary, n2 is known but not connected, and n3 is an
  // extra that this list does not describe. n3 is therefore shown by its id and treated like a
  // network that can carry the internet. n2, of kind mesh, has no "Internet via this network"
  // item.
  in.config.networksJSON =
      QStringLiteral(R"([{"id":"n1","name":"Home","kind":"exit"},{"id":"n2","name":"Lab","kind":"mesh"}])");
  in.config.networkId = QStringLiteral("n1");
  in.config.extraNetworkIdsJSON = QStringLiteral(R"(["n3"])");
  // The primary's address comes from assignedCIDR and an extra's from overlayCIDRs under its id.
  // n2 has neither, so it has no "My address" line.
  in.assignedCIDR = QStringLiteral("10.7.0.5/24");
  in.overlayCIDRs = {{QStringLiteral("n3"), QStringLiteral("10.9.0.2/16")}};
  const auto menu = buildStatusMenu(in);
  const MenuItem* nets = find(menu, "Networks: Home");
  ASSERT_NE(nets, nullptr);
  QStringList lines;
  // Starts at the submenu itself, so the networks stand at the margin and their own submenus are
  // indented once.
  flatten(nets->submenu, lines);
  const QStringList want = {
      "No network (default) — plain VPN",
      "---",
      "Home — internet and your devices · internet [x]",
      "  My address: 10.7.0.5/24",
      "  ID: n1",
      "  ---",
      "  Internet via this network [x]",
      "  Network connected [off] [x]",
      "  ---",
      "  Leave Network…",
      "Lab — your devices only",
      "  ID: n2",
      "  ---",
      "  Network connected",
      "  ---",
      "  Leave Network…",
      "n3 — internet and your devices · connected",
      "  My address: 10.9.0.2/16",
      "  ID: n3",
      "  ---",
      "  Internet via this network",
      "  Network connected [x]",
      "  ---",
      "  Leave Network…",
      "---",
      "My Networks…",
      "I Have an Invite…",
  };
  EXPECT_EQ(lines, want);
  // The data each action reads back.
  const auto& home = nets->submenu[2].submenu;
  EXPECT_EQ(home[0].data, "10.7.0.5");
  EXPECT_EQ(home[3].data, "") << "choosing the primary again returns to the plain VPN";
  // Entry 4 is n3, after the default, a separator, Home and Lab. Its item 3 is "Internet via this
  // network", after the address, the ID and a separator; being unticked, it carries the id to
  // switch to.
  EXPECT_EQ(nets->submenu[4].submenu[3].data, "n3");
  // The tooltip shows the id, since the item's text shows the name.
  EXPECT_EQ(nets->submenu[2].toolTip, "n1");
}

// The list is a choice of what carries the internet: one tick, at the choice in use. Networks
// that are connected beside it say so in words, not with a second tick.
TEST_F(StatusMenuModelTest, NetworksListTicksOnlyTheChoiceInUse) {
  struct Case {
    const char* name;
    QString primary, extras;
    const char* ticked;
    // The full texts of the entries expected to end in "· connected", in menu order. The network
    // that carries the internet ends in "· internet" and does not belong here.
    QStringList connected;
  };
  const QList<Case> cases = {
      {"plain VPN, a network connected beside it", "", R"(["b"])",
       "No network (default) — plain VPN", {"B — your devices only · connected"}},
      {"plain VPN, nothing connected", "", "[]", "No network (default) — plain VPN", {}},
      {"internet via a, b connected", "a", R"(["b"])",
       "A — internet and your devices · internet", {"B — your devices only · connected"}},
      {"internet via a alone", "a", "not json", "A — internet and your devices · internet", {}},
  };
  for (const char* lang : {"en", "ru"}) {
    Preferences::standard().setValue("appLanguage", QString::fromLatin1(lang));
    for (const auto& c : cases) {
      MenuInputs in = signedIn();
      in.config.networksJSON = QStringLiteral(
          R"([{"id":"a","name":"A","kind":"exit"},{"id":"b","name":"B","kind":"mesh"}])");
      in.config.networkId = c.primary;
      // "not json" stands for a damaged setting: it must count as no extra networks and leave the
      // primary working.
      in.config.extraNetworkIdsJSON = c.extras;
      const auto menu = buildStatusMenu(in);
      QList<MenuItem> list;
      // Finds the list by its first item's action, because the title changes with the language and
      // the primary network. The size test comes first, so an empty submenu is not indexed.
      for (const auto& m : menu)
        if (m.submenu.size() > 2 && m.submenu[0].action == MenuAction::selectOverlay) list = m.submenu;
      ASSERT_FALSE(list.isEmpty()) << c.name;
      QStringList ticked, said;
      for (const auto& m : list) {
        if (m.checked.value_or(false)) ticked << m.text;
        if (m.text.endsWith(QStringLiteral(" · ") + (QString::fromLatin1(lang) == "en"
                                                          ? QStringLiteral("connected")
                                                          : QStringLiteral("подключена"))))
          said << m.text;
      }
      // Must stop the test on a mismatch: with no tick at all, ticked[0] below would read past the
      // end of the list.
      ASSERT_EQ(ticked.size(), 1) << c.name << " " << lang << ": " << ticked.join(" | ").toStdString();
      if (QString::fromLatin1(lang) == "en") {
        EXPECT_EQ(ticked[0], QString::fromUtf8(c.ticked)) << c.name;
        EXPECT_EQ(said, c.connected) << c.name;
      } else {
        // In Russian the number of connected entries is compared, since the table holds English
        // texts.
        EXPECT_EQ(said.size(), c.connected.size()) << c.name;
      }
    }
  }
  Preferences::standard().setValue("appLanguage", QStringLiteral("en"));
}

// The title names the primary network if there is one; with no primary it counts the extra
// networks, and with neither it is the bare word.
TEST_F(StatusMenuModelTest, NetworksTitle) {
  TunnelConfig c = TunnelConfig::builtIn();
  EXPECT_EQ(statusMenuNetworksTitle(c), "Networks");
  c.networksJSON = QStringLiteral(R"([{"id":"a","name":""},{"id":"b","name":"B"}])");
  // Two networks are known but neither is in use, so there is nothing to name or count.
  EXPECT_EQ(statusMenuNetworksTitle(c), "Networks");
  c.extraNetworkIdsJSON = QStringLiteral(R"(["a","b"])");
  EXPECT_EQ(statusMenuNetworksTitle(c), "Networks (2)");
  // The extras become unreadable, so the count of 2 disappears, and the primary set next decides
  // the title.
  c.extraNetworkIdsJSON = QStringLiteral("not json");
  c.networkId = QStringLiteral("a");
  EXPECT_EQ(statusMenuNetworksTitle(c), "Networks: a") << "empty name shows the id";
}

TEST_F(StatusMenuModelTest, AccountAndBypassSubmenus) {
  MenuInputs in = signedIn();
  // The active profile's name must match a key of this map to be the ticked entry; it also appears
  // in the submenu's title.
  in.config.bypassProfiles = TunnelConfig::ProfileMap{{QStringLiteral("Work"), {"a.example"}}};
  in.config.activeBypassProfile = QStringLiteral("Work");
  // The number in "Bypassed now (2)" comes from these two domains, while the profile holds one.
  in.config.bypassDomains = QStringList{"a.example", "xn--e1afmkfd.xn--p1ai"};
  const auto menu = buildStatusMenu(in);
  QStringList account, bypass;
  flatten(find(menu, "Account")->submenu, account);
  EXPECT_EQ(account, (QStringList{"Signed in as ann@example.com [off]", "Pay…", "Share Access…",
                                  "Approve New Device…", "---", "Sign Out"}));
  const MenuItem* b = find(menu, "Bypass profile: Work");
  ASSERT_NE(b, nullptr);
  flatten(b->submenu, bypass);
  // Compares the first two lines alone; the rest is checked by membership, so other entries may
  // move without failing this test.
  EXPECT_EQ(bypass.mid(0, 2), (QStringList{"No profile", "Work [x]"}));
  // The two leading spaces are part of the match: the domain has to be one level down, not beside
  // the profiles.
  EXPECT_TRUE(bypass.contains("  a.example"));
  EXPECT_TRUE(bypass.contains("  пример.рф")) << "a name in its own script, not xn--";
  EXPECT_TRUE(bypass.contains("Bypassed now (2)"));

  // A guest joined by invite: a session without an account.
  in = fresh();
  // A 4-digit key counts as a session just as the 128-digit one in the sign-in test does. With no
  // token or e-mail, the items for paying, sharing and approving devices are absent.
  in.config.deviceKeyHex = QStringLiteral("00ff");
  // flatten() appends, so the lines of the signed-in account have to go first.
  account.clear();
  flatten(find(buildStatusMenu(in), "Account")->submenu, account);
  EXPECT_EQ(account, (QStringList{"Joined with invite [off]", "---", "Sign Out"}));
}

TEST_F(StatusMenuModelTest, MissingVersionAndStartAtLogin) {
  MenuInputs in = fresh();
  in.shortVersion.clear();
  in.buildVersion.clear();
  in.startAtLogin = true;
  const auto menu = buildStatusMenu(in);
  EXPECT_EQ(menu[menu.size() - 2].text, "vdev (?)");
  EXPECT_TRUE(find(menu, "Start at Login")->checked.value_or(false));
  EXPECT_EQ(find(menu, "Quit")->shortcut, "Ctrl+Q");
}

}  // namespace
