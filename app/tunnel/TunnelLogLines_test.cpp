/*
 * Feeds log lines of the client to TunnelManager by hand and checks what they change, so no client
 * process is needed. The first tests call the static parsers, which turn one line into an optional
 * value. The later ones pass lines to handleLogLine of a manager from TunnelHarness and read the
 * session, the stored configuration, the log and the hand-over files afterwards. Within one
 * manager the order of lines matters, since counts and flags carry over from line to line. Timers
 * run on the harness's fake clock, while proxy switches and local connections need waitFor to run
 * the real event loop.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>

#include "app/core/Preferences.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"
#include "app/tunnel/SystemProxy.h"
#include "app/tunnel/TunnelHarness.h"

// Reads and sets the manager's own fields for states that a test cannot reach, or cannot see,
// through the public calls. It stands outside the unnamed namespaces because a class inside one
// could not be named by a friend declaration in a header.
class TunnelManagerTestAccess {
 public:
  // Sets the flag alone: no client starts and no proxy is switched. It lets a test treat a fresh
  // manager as a SOCKS session and then drive it by lines.
  static void setSocksActive(TunnelManager& m, bool on) { m.socksActive_ = on; }
  static int reconnectAttempt(TunnelManager& m) { return m.reconnectAttempt_; }
  // Gives the counter a value other than its start, so that a later reset to 0 can be told from a
  // counter that was never touched.
  static void setReconnectAttempt(TunnelManager& m, int n) { m.reconnectAttempt_ = n; }
  // There is no state text to compare for this case, so the test reads the flag itself.
  static bool routeConflict(TunnelManager& m) { return m.routeConflictFallback_; }
};

namespace {

using Kind = TunnelState::Kind;
const QString P = "2026/03/04 05:06:07 ";  // the client's time prefix

// Runs four parsers over each line. An empty optional means that the line says nothing on the
// subject, which differs from false: "tunnel lost" gives connecting and noInternet false, but
// leaves protection empty, because losing the tunnel does not yet mean that direct internet was
// restored.
TEST(TunnelLogLines, Classifiers) {
  struct Case {
    QString line;
    std::optional<Kind> state;
    // For protection, true means the tunnel carries the traffic and false that the client went
    // back to direct internet. For noInternet, true means the probe found nothing reachable past
    // the server.
    std::optional<bool> protection, noInternet;
    std::optional<TunnelManager::Refusal> refusal;
  };
  using R = TunnelManager::Refusal;
  // The refusal rows mix upper and lower case and different step names before "rejected", so
  // matching must ignore case and accept the sign-in of the main tunnel, of SOCKS and of an extra
  // network.
  const Case cases[] = {
      {P + "norvane-tunnel SOCKS5 [transport=tcp obfs=none] listening on 127.0.0.1:1080 → s:8446",
       Kind::connected,
       {},
       {},
       {}},
      {P + "norvane-tunnel SOCKS5 [transport=tcp obfs=none] ready", {}, {}, {}, {}},
      {P + "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via 1.2.3.4:8446 (attempt 1)",
       Kind::connected,
       true,
       false,
       {}},
      {P + "tun: connected to something", {}, {}, {}, {}},  // no dash: not the connected line
      {P + "tun: seamless migration → 10.90.0.3/24 via 5.6.7.8:8446",
       Kind::connected,
       true,
       {},
       {}},
      {P + "tun: tunnel lost: EOF", Kind::connecting, {}, false, {}},
      {P + "tun: no tunnel for 45s — restoring direct internet", {}, false, {}, {}},
      {P + "probe: internet: unreachable past the server", {}, {}, true, {}},
      {P + "probe: internet: reachable again", {}, {}, false, {}},
      {P + "tun: auth: authentication rejected: AUTH_ERR VPN entitlement expired",
       {},
       {},
       {},
       R::entitlementExpired},
      {P + "SOCKS tunnel setup: auth: authentication rejected: Device Revoked",
       {},
       {},
       {},
       R::deviceRevoked},
      {P + "extra net-1: handshake: device rejected: ACCESS REVOKED by owner",
       {},
       {},
       {},
       R::accessRevoked},
      // Outside names without the blanks of the texts do not match.
      {P + "socks: CONNECT \"device-revoked.example:443\": refused", {}, {}, {}, {}},
      {P + "socks: CONNECT \"tun-connected.example:443\"", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    auto s = TunnelManager::stateForLogLine(c.line);
    // Only the kind is compared, since a state can also carry a text. An empty result has to stay
    // empty and must not turn into some default kind.
    EXPECT_EQ(s ? std::optional<Kind>(s->kind()) : std::nullopt, c.state);
    EXPECT_EQ(TunnelManager::protectionFromLogLine(c.line), c.protection);
    EXPECT_EQ(TunnelManager::noInternetFromLogLine(c.line), c.noInternet);
    EXPECT_EQ(TunnelManager::refusalForLogLine(c.line), c.refusal);
  }
}

// Covers the parsers that cut a value out of a line. Each must refuse a value that is nearly right
// and not return a part of it, because the manager would go on to use that part.
TEST(TunnelLogLines, PortsAddressesTimestampsAndOverlays) {
  const QString m = "stats: listening on ";
  EXPECT_EQ(TunnelManager::portFromLogLine(P + m + "127.0.0.1:41234", m), 41234);
  // The port is what follows the last colon: an IPv6 address has colons of its own, and
  // "[::1]:5000" must still give 5000.
  EXPECT_EQ(TunnelManager::portFromLogLine(P + m + "[::1]:5000", m), 5000);
  EXPECT_EQ(TunnelManager::portFromLogLine(P + m + "127.0.0.1:", m), std::nullopt);
  // The port must end the line: the blank after 80 is enough to refuse it.
  EXPECT_EQ(TunnelManager::portFromLogLine(P + m + "127.0.0.1:80 ", m), std::nullopt);
  EXPECT_EQ(TunnelManager::portFromLogLine(P + "other", m), std::nullopt);

  const QString d = "auth: device identity ";
  // An address is ten hex digits, returned in lower case, and text after a blank is allowed. Nine
  // digits, eleven digits and a "g" among ten characters are refused below.
  EXPECT_EQ(TunnelManager::deviceAddressFromLogLine(P + d + "ABCDEF0123 (new)"), "abcdef0123");
  EXPECT_EQ(TunnelManager::deviceAddressFromLogLine(P + d + "abcdef012"), std::nullopt);
  EXPECT_EQ(TunnelManager::deviceAddressFromLogLine(P + d + "abcdef01234"), std::nullopt);
  EXPECT_EQ(TunnelManager::deviceAddressFromLogLine(P + d + "abcdefg123"), std::nullopt);

  auto t = TunnelManager::goLogTimestamp(P + "x");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->toString("yyyy-MM-dd HH:mm:ss"), "2026-03-04 05:06:07");
  EXPECT_EQ(TunnelManager::goLogTimestamp("tun: connected — "), std::nullopt);
  // The shape alone is not enough: month 13 fits the digit pattern but is no date.
  EXPECT_EQ(TunnelManager::goLogTimestamp("2026/13/04 05:06:07 x"), std::nullopt);

  struct Case {
    QString line;
    // No id means that the line is not about an extra network. An id without an address means that
    // this network is down, which is how the manager knows to drop its entry.
    std::optional<QString> id;
    std::optional<QString> address;
  };
  const Case overlays[] = {
      {P + "extra net-1: connected — 100.64.0.5/10 via s", "net-1", "100.64.0.5/10"},
      {P + "extra n_2: connected — 100.64.0.6/10", "n_2", "100.64.0.6/10"},
      {"extra n_2: connected — 100.64.0.6/10", std::nullopt, std::nullopt},  // not the client's
      {P + "extra net-1: tunnel lost: EOF", "net-1", std::nullopt},
      {P + "extra net-1: server refused, not keeping it up", "net-1", std::nullopt},
      {P + "extra net-1: connected — pending", std::nullopt, std::nullopt},
      // The word must start the message: after an outside name it is not the client's line.
      {P + "socks: target extra net-1: connected — 1.2.3.4/32", std::nullopt, std::nullopt},
  };
  for (const Case& c : overlays) {
    SCOPED_TRACE(c.line.toStdString());
    auto o = TunnelManager::extraOverlayFromLogLine(c.line);
    EXPECT_EQ(o ? std::optional<QString>(o->id) : std::nullopt, c.id);
    // The address is compared only for a recognised line. If the parser fails on a row that
    // expects an id, the check above reports it.
    if (o) {
      EXPECT_EQ(o->address, c.address);
    }
  }
}

// What each line does to a manager that is connecting in SOCKS mode.
TEST(TunnelLogLines, HandleLogLineUpdatesTheSession) {
  // One manager takes all the lines in turn, and each block starts from what the previous one
  // left. Moving a line can make a later check pass or fail for another reason.
  TunnelHarness h;
  TunnelManager& m = h.make();
  m.handleLogLine(P + "stats: listening on 127.0.0.1:41234");
  EXPECT_EQ(m.statsPort(), 41234);
  m.handleLogLine(P + "auth: device identity 0123456789");
  EXPECT_EQ(m.deviceAddress(), "0123456789");
  // This line and the next two raise noInternet, unprotected and serverFull on purpose: the
  // connected line further down has to clear all three, which shows only if they were set.
  m.handleLogLine(P + "probe: internet: unreachable");
  EXPECT_TRUE(m.noInternet());
  m.handleLogLine(P + "tun: no tunnel for 45s — restoring direct internet while we keep retrying");
  EXPECT_TRUE(m.unprotected());
  m.handleLogLine(P + "tun: server refused: SERVER FULL, try later");
  EXPECT_TRUE(m.serverFull());

  // With 3 failed attempts stored, the connected line must bring the counter to 0. The "attempt 4"
  // in its text is the client's own count and is not taken over.
  TunnelManagerTestAccess::setReconnectAttempt(m, 3);
  m.handleLogLine(P + "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via s:8446 (attempt 4)");
  EXPECT_EQ(m.state(), TunnelState::connected());
  EXPECT_EQ(m.assignedCIDR(), "10.90.0.2/24");
  EXPECT_EQ(m.gateway(), "10.90.0.1");
  EXPECT_FALSE(m.unprotected());
  EXPECT_FALSE(m.noInternet());
  EXPECT_FALSE(m.serverFull());
  EXPECT_EQ(TunnelManagerTestAccess::reconnectAttempt(m), 0);

  m.handleLogLine(P + "tun: seamless migration → 10.90.0.7/24 via t:8446");
  EXPECT_EQ(m.assignedCIDR(), "10.90.0.7/24");
  EXPECT_EQ(m.gateway(), "10.90.0.1");  // no gw= piece: kept
  // Addresses of extra networks are kept by id, apart from the main tunnel's address, so the next
  // checks expect the lab entry to come and go while assignedCIDR stays.
  m.handleLogLine(P + "extra lab: connected — 100.64.1.2/16");
  EXPECT_EQ(m.overlayCIDRs().value("lab"), "100.64.1.2/16");
  EXPECT_EQ(m.assignedCIDR(), "10.90.0.7/24");
  m.handleLogLine(P + "extra lab: tunnel lost");
  EXPECT_FALSE(m.overlayCIDRs().contains("lab"));

  m.handleLogLine(P + "tun: tunnel lost: read: EOF");
  EXPECT_EQ(m.state(), TunnelState::connecting());
  m.handleLogLine(P +
                  "tun: add routes: another full-tunnel VPN owns 0/1 via utun3 — disconnect it");
  // The route line is checked by its flag only, and the connected line after it tests a different
  // flag.
  EXPECT_TRUE(TunnelManagerTestAccess::routeConflict(m));
  // A line that both connects and mentions a full server leaves the flag off.
  m.handleLogLine(P + "tun: connected — 10.0.0.2/24 gw=10.0.0.1 via server full");
  EXPECT_FALSE(m.serverFull());
  EXPECT_TRUE(m.logLines().contains(P + "tun: tunnel lost: read: EOF"));
}

// Three lines that show a working listener must lead to one switch of the system proxy. Repeating
// it for each opened tunnel would run the system tool again and again during normal use.
TEST(TunnelLogLines, TheListenerSwitchesTheProxyOncePerRun) {
  TunnelHarness h;
  // The scripted answer lists a single network service, so one switch gives exactly one "on" call
  // for Wi-Fi to count.
  h.runner.On("/usr/sbin/networksetup -listnetworkserviceorder", "(1) Wi-Fi\n");
  // SystemProxy keeps its runner in static state, so the fake must be set before a line can
  // trigger a switch, or the call would not be recorded here.
  SystemProxy::setRunner(&h.runner);
  TunnelManager& m = h.make();
  TunnelManagerTestAccess::setSocksActive(m, true);
  // Drops the calls recorded so far, so that the count covers only what the three lines cause.
  h.runner.ClearCalls();
  m.handleLogLine(P + "norvane-tunnel SOCKS5 [transport=tcp obfs=none] listening on 127.0.0.1:1 → s");
  m.handleLogLine(P + "tunnel open → example.com:443");
  m.handleLogLine(P + "tunnel open → example.org:443");
  auto onCalls = [&] {
    int n = 0;
    for (const auto& c : h.runner.Calls())
      if (c.find("-setsocksfirewallproxystate Wi-Fi on") != std::string::npos) ++n;
    return n;
  };
  // The switch does not run inside handleLogLine, so its call has to be waited for.
  ASSERT_TRUE(waitFor([&] { return onCalls() >= 1; }));
  // Waiting for the first call is not enough to prove that there is no second one. Once the proxy
  // work is idle, a further switch would have been recorded too, and the exact count means
  // something.
  SystemProxy::waitForIdle();
  EXPECT_EQ(onCalls(), 1);
  // The runner belongs to h, which is destroyed when the test returns. Leaving the pointer set
  // would hand later tests a dead object.
  SystemProxy::setRunner(nullptr);
}

// The likely cause that the client appends to a failed dial or sign-in: the menu says it (why
// and what to change) once the same cause came back kFailureHintRepeats times in a row.
TEST(TunnelLogLines, FailureCauses) {
  // Kept apart from the start of the line because the same cause appears in rows that must match
  // and in rows that must not: what comes before it, and whether it ends the line, decides.
  const QString tls =
      "EOF — the server ended the TLS handshake: does it serve TLS on this port? (without TLS on "
      "the server, drop -tls)";
  const QString tlsHint =
      "The server does not use TLS on this port: turn TLS off in Settings, under Advanced";
  const QString web =
      "The server address leads to a web server, not the tunnel server: check the Server "
      "address in Settings";
  struct Case {
    QString line;
    QString hint;  // "" none
  };
  // The last five rows expect no hint: a failure without a cause, a cause after "tunnel open" or
  // inside a domain list, a line without the time prefix, and a cause followed by more text.
  const Case cases[] = {
      {P + "tun: dial: tls handshake: " + tls, tlsHint},
      {P + "dial server: tls handshake: " + tls, tlsHint},
      {P + "tun: auth: read: EOF — the server answered in HTTP (HTTP/1.0 200 OK): -server names a "
           "web server, not the tunnel server",
       web},
      {P + "SOCKS tunnel setup: auth: read: EOF — the server answered in HTTP (HTTP/1.1 400 Bad "
           "Request): -server names a web server, not the tunnel server",
       web},
      {P + "tun: auth: obfs/padding: length 9999 exceeds frame size — the server's frames do not "
           "fit -obfs padding: use the obfuscation the server uses",
       "The server uses another obfuscation: choose its Obfs in Settings, under Advanced"},
      {P + "tun: auth: read frame: frame too large — the server's answer is not a tunnel frame: "
           "are -mux and -obfs set as at the server?",
       "The server speaks the tunnel differently: check Transport and Obfs in Settings, under "
       "Advanced"},
      {P + "tun: auth: session shutdown — the server ended the multiplexed session: is -mux on at "
           "the server too? (and NV_KEY the server's key?)",
       "The server speaks the tunnel differently: check Transport and Obfs in Settings, under "
       "Advanced"},
      {P + "tun: auth: read: EOF — the server closed the sign-in, as it does when any of these "
           "is not the server's: the key (NV_KEY), -obfs none, -mux off, -replay-protect off",
       "The server closed the sign-in: the key in Settings may be out of date. Sign out and sign "
       "in again"},
      {P + "SOCKS tunnel setup: auth: i/o timeout — no answer to the sign-in: is -server the "
           "tunnel server's address and port?",
       "The server does not answer the sign-in: check the Server address and port in Settings"},
      // No cause given, or not the client's line of a failed step.
      {P + "tun: handshake: read frame: unexpected EOF", ""},
      {P + "tunnel open → x — the server ended the TLS handshake: does it serve TLS on this port? "
           "(without TLS on the server, drop -tls)",
       ""},
      {P + "bypass: watching 1 domain(s) for direct routing: tun: dial: " + tls, ""},
      {"tun: dial: tls handshake: " + tls, ""},
      {P + "tun: dial: " + tls + " and more", ""},
  };
  // The hint texts follow the language setting, which is shared by the whole process. It is fixed
  // here for the English comparisons and removed at the end so that later tests see the default.
  Preferences::standard().setValue("appLanguage", "en");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    // A line without a cause gives an empty optional; the default FailureCause stands in for it,
    // and its text is expected to be empty like the hint in the table.
    EXPECT_EQ(FailureCause::fromLogLine(c.line).value_or(FailureCause()).text(), c.hint);
    // A new manager for each row, since the count of equal causes would otherwise run on from the
    // row before.
    TunnelHarness h;
    TunnelManager& m = h.make();
    // The client logs a SOCKS connection's failure once for the whole outage.
    const bool socks = c.line.contains(QLatin1String(" dial server: ")) ||
                       c.line.contains(QLatin1String(" SOCKS tunnel setup: "));
    // An outage on a SOCKS connection yields one line, so waiting for repeats would never show the
    // hint. The other steps log each try and need the full count.
    const int repeats = socks ? 1 : TunnelManager::kFailureHintRepeats;
    // Checks before each line that the hint is still missing, so a hint that comes one line too
    // early fails as well as one that never comes.
    for (int i = 1; i <= repeats; ++i) {
      EXPECT_EQ(m.failureHint(), std::nullopt) << "after " << i - 1;
      m.handleLogLine(c.line);
    }
    EXPECT_EQ(m.failureHint().value_or(QString()), c.hint);
  }
  Preferences::standard().setValue("appLanguage", "ru");
  EXPECT_EQ(FailureCause::fromLogLine(cases[0].line)->text(),
            "Сервер не использует TLS на этом порту: выключите TLS в Настройках, в разделе "
            "«Дополнительно»");
  Preferences::standard().remove("appLanguage");
}

// Walks one manager through a long row of failures and successes. The limit here works out as
// three equal causes with nothing else between them.
TEST(TunnelLogLines, FailureHintNeedsTheSameCauseInARow) {
  const QString tls = P + "tun: dial: tls handshake: EOF — the server ended the TLS handshake: "
                          "does it serve TLS on this port? (without TLS on the server, drop -tls)";
  // The options differ from those in the table above (-obfs padding and -mux on instead of none
  // and off), yet the cause must be recognised: the client fills in its current settings.
  const QString key = P + "tun: auth: read: EOF — the server closed the sign-in, as it does when "
                          "any of these is not the server's: the key (NV_KEY), -obfs padding, -mux "
                          "on, -replay-protect off";
  const QString plain = P + "tun: handshake: read frame: unexpected EOF";
  // Feeds the lines and tells whether a hint stands after the last one. The count stays in m
  // between calls, so each expectation below depends on the calls before it.
  auto hinted = [&](TunnelManager& m, const QStringList& lines) {
    for (const QString& l : lines) m.handleLogLine(l);
    return m.failureHint().has_value();
  };
  TunnelHarness h;
  h.configure([](TunnelConfig& c) { c.server.clear(); });  // Connect fails at once
  TunnelManager& m = h.make();
  QSignalSpy changed(&m, &TunnelManager::failureHintChanged);
  // The count goes 1, 2 for tls, 1 for key, then 1, 2 for tls again: four tls lines in total, but
  // never three in a row.
  EXPECT_FALSE(hinted(m, {tls, tls, key, tls, tls})) << "another cause starts the count again";
  // Two tls lines were already counted. Without the reset by the connected line, the first of
  // these two would complete the three.
  EXPECT_FALSE(hinted(m, {P + "tun: connected — 10.0.0.2/24 gw=10.0.0.1 via s", tls, tls}));
  EXPECT_FALSE(hinted(m, {plain, tls})) << "a failure without a cause the user can act on "
                                            "breaks the row";
  // The call before left the count at 1, so this line makes it 2 and the one after the signal
  // check makes it 3.
  EXPECT_FALSE(hinted(m, {tls}));
  // Counting alone must not emit the signal. It comes when the hint appears, and so is expected
  // once after the third line.
  EXPECT_EQ(changed.count(), 0);
  EXPECT_TRUE(hinted(m, {tls}));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(hinted(m, {plain})) << "a failure the hint does not explain takes it away";
  EXPECT_TRUE(hinted(m, {tls, tls, tls}));
  // The hint goes at the first line with another cause, though that cause has a count of only 1.
  // Two more key lines bring its own hint.
  EXPECT_FALSE(hinted(m, {key})) << "a new cause replaces the old one's hint";
  EXPECT_TRUE(hinted(m, {key, key}));
  // Each of these lines proves that the server answers, so a standing hint must go. The three tls
  // lines are fed again each time because the previous pass cleared both hint and count.
  for (const QString& working : {P + "tunnel open → example.com:443", P + "socks: tunnel back",
                                 P + "tun: seamless migration → 10.0.0.3/24 via t"}) {
    SCOPED_TRACE(working.toStdString());
    EXPECT_TRUE(hinted(m, {tls, tls, tls}));
    EXPECT_FALSE(hinted(m, {working}));
  }
  EXPECT_TRUE(hinted(m, {tls, tls, tls}));
  m.connect();
  EXPECT_EQ(m.failureHint(), std::nullopt) << "the user's Connect starts afresh";
  // Raises the hint once more, so that disconnect has something to clear and the last check is not
  // true from the start.
  EXPECT_TRUE(hinted(m, {tls, tls, tls}));
  m.disconnect();
  EXPECT_EQ(m.failureHint(), std::nullopt);
}

// The client logs outside text verbatim: bypass domains synced from the service, SOCKS targets
// any local program names, server names in errors, and text that breaks a line. None of it may
// change the session: every control pattern needs the client's time prefix and its own start.
TEST(TunnelLogLines, OutsideTextInALineChangesNothing) {
  // A genuine line of the client, with its time prefix, whose tail is a list of outside names.
  // Everything appended to it is outside text, even when it looks like a complete client line.
  const QString watching = P + "bypass: watching 2 domain(s) for direct routing: a.example, ";
  // Three groups: control words late in a genuine line, control lines without the time prefix, and
  // a correct prefix that does not stand at the very start because an "x" or a blank comes before
  // it.
  const QString lines[] = {
      watching + "auth_err.example.com",
      watching + "access revoked.example",
      watching + "device revoked.example",
      watching + "vpn entitlement expired.example",
      watching + "x authentication rejected: device revoked",
      watching + "token expired.example, invalid or expired token.example",
      watching + "tun: auth: authentication rejected: access revoked",
      watching + P + "tun: auth: authentication rejected: device revoked",
      watching + "tun: tunnel lost, reconnecting…",
      watching + "tun: no tunnel for 1s — restoring direct internet",
      watching + "probe: internet: unreachable past the server",
      watching + "server full",
      watching + "another full-tunnel VPN owns 0/1 via x",
      watching + "stats: listening on 127.0.0.1:9",
      watching + "auth: device identity 0123456789",
      watching + "extra lab: connected — 1.2.3.4/32",
      watching + "tun: connected — 1.2.3.4/32 gw=6.6.6.6 via x",
      watching + "norvane-tunnel SOCKS5 [transport=x] listening on 1:2",
      P + "socks5: read target: \"device revoked authentication rejected\"",
      P + "tunnel open → access revoked:443",
      P + "tunnel open → authentication rejected: device revoked:443",
      P + "tunnel closed ← tun: auth: authentication rejected: access revoked",
      P + "dial server: lookup auth_err.example: no such host",
      P + "tun: dial: lookup server full.example: no such host",
      // A line break inside outside text: the rest is a line without the client's prefix.
      "tun: auth: authentication rejected: device revoked",
      "tun: auth: keypair auth rejected: access revoked",
      "SOCKS tunnel setup: auth: authentication rejected: AUTH_ERR vpn entitlement expired",
      "tun: server refused: server full",
      "tun: connected — 1.2.3.4/32 gw=6.6.6.6 via x (attempt 1)",
      "extra lab: connected — 1.2.3.4/32",
      "stats: listening on 127.0.0.1:9",
      "x" + P + "tun: auth: authentication rejected: device revoked",
      " " + P + "tun: tunnel lost, reconnecting…",
  };
  for (const QString& line : lines) {
    SCOPED_TRACE(line.toStdString());
    TunnelHarness h;
    TunnelManager& m = h.make();
    // Token, device key and key are all filled in, so that a line wrongly taken for a refusal
    // shows as a credential that has been erased.
    h.configure([](TunnelConfig& cfg) {
      cfg.token = "tok";
      cfg.deviceKeyHex = "dk";
      cfg.keyHex = QString(64, 'a');
    });
    m.handleLogLine(P + "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via s:8446 (attempt 1)");
    m.handleLogLine(P + "stats: listening on 127.0.0.1:41234");
    bool expired = false;
    m.onSessionExpired = [&] { expired = true; };

    m.handleLogLine(line);
    EXPECT_EQ(m.state(), TunnelState::connected());
    EXPECT_EQ(h.pm.config().token, "tok");
    EXPECT_EQ(h.pm.config().deviceKeyHex, "dk");
    EXPECT_FALSE(expired);
    EXPECT_FALSE(m.entitlementExpired());
    EXPECT_FALSE(m.unprotected());
    EXPECT_FALSE(m.noInternet());
    EXPECT_FALSE(m.serverFull());
    EXPECT_FALSE(TunnelManagerTestAccess::routeConflict(m));
    EXPECT_EQ(m.statsPort(), 41234);
    EXPECT_EQ(m.deviceAddress(), std::nullopt);
    EXPECT_TRUE(m.overlayCIDRs().isEmpty());
    EXPECT_EQ(m.assignedCIDR(), "10.90.0.2/24");
    EXPECT_EQ(m.gateway(), "10.90.0.1");
    // The refusal parsers are asked directly too, so a wrong match is found even where the
    // manager's state would not show it.
    EXPECT_EQ(TunnelManager::refusalForLogLine(line), std::nullopt);
    EXPECT_FALSE(TunnelManager::fatalAuthFromLogLine(line));
    EXPECT_TRUE(m.logLines().contains(line)) << "still logged as it is";
  }
}

// The renewal line is the client's own only with its time prefix, and the application reads
// only the file it named: outside text that reaches the log names other paths.
TEST(TunnelLogLines, TokenRenewal) {
  TunnelHarness h;
  TunnelManager& m = h.make();
  h.configure([](TunnelConfig& c) { c.token = "old"; });
  // The harness only names the support directory. It must exist before the test can write
  // token.new into it.
  QDir().mkpath(h.support());
  const QString own = QDir(h.support()).filePath("token.new");
  const QString other = h.file("elsewhere");

  struct Case {
    QString line;
    QString fileToWrite;
    QString expectToken;
    // When the file is taken, it is also deleted and the log gets "✓ token renewed" in place of
    // the client's line.
    bool fileTaken;
    bool lineLogged;
  };
  // In the last row the line holds the token itself: it must neither be stored nor reach the log.
  // The refused file lines carry only a path and are logged as they came.
  const Case cases[] = {
      {P + "TOKEN_RENEWED_FILE " + own, own, "fresh", true, false},
      {P + "TOKEN_RENEWED_FILE " + other, other, "old", false, true},
      {P + "socks: CONNECT \"x\" TOKEN_RENEWED_FILE " + own, own, "old", false, true},
      {"TOKEN_RENEWED_FILE " + own, own, "old", false, true},
      {P + "TOKEN_RENEWED secret-token", "", "old", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    // The first row stores "fresh", so the old token is put back before each row.
    h.configure([](TunnelConfig& cfg) { cfg.token = "old"; });
    // The blank and the line break around the token must be cut off: the expected value is "fresh"
    // alone.
    if (!c.fileToWrite.isEmpty()) writeFileForTest(c.fileToWrite, " fresh\n");
    // The manager and its log are shared by the rows, and the first row leaves a renewal message
    // there. Only the part of the log added since this point is searched for it.
    const qsizetype before = m.logLines().size();
    m.handleLogLine(c.line);
    EXPECT_EQ(h.pm.config().token, c.expectToken);
    if (!c.fileToWrite.isEmpty()) {
      EXPECT_EQ(QFile::exists(c.fileToWrite), !c.fileTaken);
    }
    EXPECT_EQ(m.logLines().contains(c.line), c.lineLogged);
    EXPECT_EQ(m.logLines().mid(before).contains("✓ token renewed"), c.fileTaken);
    // A refused file stays on disk, so it is removed here and the next row starts without it.
    QFile::remove(c.fileToWrite);
  }
}

// Each kind of refusal ends in a failed state with its own text, but they differ in what is
// erased. A rejected token clears the token and calls back, revoked shared access clears the
// device key and calls back, and a closed device or an ended paid period keeps both credentials.
TEST(TunnelLogLines, RefusalsEndTheSessionForGood) {
  struct Case {
    QString line;
    QString state;
    bool tokenCleared, deviceKeyCleared, expiredCallback, entitlement;
  };
  const Case cases[] = {
      {P + "tun: auth: authentication rejected: device revoked",
       "Access from this device has been closed. If this is a mistake, contact support", false,
       false, false, false},
      {P + "tun: auth: keypair auth rejected: access revoked",
       "The access shared with you has been revoked. Ask for a new invitation", false, true, true,
       false},
      {P + "tun: auth: authentication rejected: vpn entitlement expired",
       "Your paid period has ended. Pay to connect again", false, false, false, true},
      {P + "tun: auth: authentication rejected: AUTH_ERR invalid or expired token",
       "Authentication rejected — sign in again", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    TunnelHarness h;
    TunnelManager& m = h.make();
    h.configure([](TunnelConfig& cfg) {
      cfg.token = "tok";
      cfg.keySession = true;
      cfg.deviceKeyHex = "dk";
      cfg.keyHex = QString(64, 'a');
    });
    m.buildArgs(h.pm.config());  // writes device.key
    // Written by hand so that both hand-over files exist before the refusal; otherwise the check
    // that they are gone could pass without any removal.
    writeFileForTest(QDir(h.support()).filePath("token.current"), "tok");
    bool called = false;
    m.onSessionExpired = [&] { called = true; };
    m.handleLogLine(c.line);
    EXPECT_EQ(m.state(), TunnelState::failed(c.state));
    EXPECT_EQ(h.pm.config().token.isEmpty(), c.tokenCleared);
    // keySession must fall together with the token and stay set when the token stays, so both are
    // tested against the same column.
    EXPECT_EQ(!h.pm.config().keySession, c.tokenCleared);
    EXPECT_EQ(h.pm.config().deviceKeyHex.isEmpty(), c.deviceKeyCleared);
    EXPECT_EQ(called, c.expiredCallback);
    EXPECT_EQ(m.entitlementExpired(), c.entitlement);
    EXPECT_EQ(h.clock.pending(), 0u) << "no retry after a refusal";
    // A refused session leaves no credentials in the hand-over files.
    if (c.line.contains("entitlement")) continue;
    // Reached by the rows other than the ended paid period, for which this test makes no statement
    // about the files.
    EXPECT_FALSE(QFile::exists(QDir(h.support()).filePath("token.current")));
    EXPECT_FALSE(QFile::exists(QDir(h.support()).filePath("device.key")));
  }
}

// SOCKS mode: the client's outage lines turn a connected session to "not answering" and back,
// read only from the client's own lines. Meanwhile a request through the proxy every few
// seconds tries the server again; a state other than connected ends the outage.
TEST(TunnelLogLines, SocksOutageFollowsTheClientsLines) {
  const QString lost = P + "socks: tunnel lost — retrying with the next connection";
  const QString back = P + "socks: tunnel back";
  const struct {
    QString line;
    // True for a lost tunnel, false for a sign that the server answers, and empty for a line that
    // says neither. An opened tunnel counts as false, just like the explicit "tunnel back".
    std::optional<bool> lost;
  } cases[] = {
      {lost, true},
      {back, false},
      {P + "tunnel open → example.com:443", false},
      {"socks: tunnel lost — retrying with the next connection", {}},
      {" " + lost, {}},
      {lost + " (twice)", {}},
      {P + "tunnel closed ← socks: tunnel lost — retrying with the next connection", {}},
      {P + "dial server: lookup socks: tunnel lost — retrying with the next connection", {}},
      {P + "socks5: read: socks: tunnel back", {}},
      {P + "tun: tunnel lost: EOF", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TunnelManager::socksTunnelLostFromLogLine(c.line), c.lost) << c.line.toStdString();

  // The retries reach the client's SOCKS port: a listener in its place counts them.
  QTcpServer socks;
  // Listening without a port number lets the system pick a free one, which is put into the
  // configuration below.
  ASSERT_TRUE(socks.listen(QHostAddress::LocalHost));
  int tries = 0;
  QObject::connect(&socks, &QTcpServer::newConnection, [&] {
    // One signal may stand for several waiting connections, so the loop takes them all. Each is
    // closed at once: only the attempt counts, and the request is not meant to succeed.
    while (auto* c = socks.nextPendingConnection()) {
      ++tries;
      c->close();
      c->deleteLater();
    }
  });
  // Declared after the listener and its counter, so the manager is destroyed first and cannot
  // connect to them once they are gone.
  TunnelHarness h;
  // The harness leaves exitIPURL empty, so the retries get an address here. Names under .invalid
  // are reserved and do not resolve, so no real host is asked.
  TunnelManager& m = h.make([](TunnelManager::Deps& d) { d.exitIPURL = "http://exit.invalid/"; });
  h.configure([&](TunnelConfig& cfg) {
    // The listening line further down names port 1080, but the retries are expected at this
    // configured address.
    cfg.socksAddr = QString("127.0.0.1:%1").arg(socks.serverPort());
  });
  QSignalSpy changed(&m, &TunnelManager::serverNotAnsweringChanged);

  // Not a connected SOCKS session: nothing to lose.
  m.handleLogLine(lost);
  EXPECT_FALSE(m.serverNotAnswering());
  TunnelManagerTestAccess::setSocksActive(m, true);
  m.handleLogLine(P + "norvane-tunnel SOCKS5 [transport=*transport.TCP obfs=obfs.None] "
                      "listening on 127.0.0.1:1080 → s:8446");
  // Connected once the system proxy names the listener.
  ASSERT_TRUE(waitFor([&] { return m.state() == TunnelState::connected(); }));
  // A connected session may have timers of its own. The later checks compare with this number, so
  // they see only the retry timer.
  const size_t timers = h.clock.pending();

  // The line is given twice: the second one must neither emit the signal again nor add another
  // retry timer.
  m.handleLogLine(lost);
  m.handleLogLine(lost);
  EXPECT_TRUE(m.serverNotAnswering());
  EXPECT_EQ(m.state(), TunnelState::connected()) << "still a session the user can disconnect";
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(h.clock.pending(), timers + 1);
  // Moves the fake clock by one full interval, which starts the request. The connection itself is
  // real, so it arrives only while waitFor runs the event loop.
  h.clock.advance(TunnelManager::kServerRetryMs);
  EXPECT_TRUE(waitFor([&] { return tries >= 1; })) << "a retry through the proxy";
  // A second interval shows that the retry sets itself up again and is not a single attempt.
  h.clock.advance(TunnelManager::kServerRetryMs);
  EXPECT_TRUE(waitFor([&] { return tries >= 2; })) << "and another while it lasts";

  m.handleLogLine(back);
  EXPECT_FALSE(m.serverNotAnswering());
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(h.clock.pending(), timers) << "no retries once a tunnel opened";

  // The session ends (here: a state other than connected): the outage goes with it.
  m.handleLogLine(lost);
  EXPECT_TRUE(m.serverNotAnswering());
  // This line moves the state to connecting, and the outage ends without a "tunnel back" line.
  m.handleLogLine(P + "tun: tunnel lost: EOF");
  EXPECT_FALSE(m.serverNotAnswering());
  // Lost, back, lost and the end of the session make four changes; the repeated lost line added
  // none.
  EXPECT_EQ(changed.count(), 4);
  EXPECT_EQ(h.clock.pending(), timers);
}

}  // namespace
