// The reason line under the menu's state: which of the client's failure lines say what, in the
// user's language, and how the line follows the latest cause and a change of language.
#include <gtest/gtest.h>

#include "app/core/Preferences.h"
#include "app/testing/QtPrinters.h"
#include "app/tunnel/FailureCause.h"
#include "app/tunnel/TunnelHarness.h"

namespace {

const QString P = "2026/03/04 05:06:07 ";  // the client's time prefix

struct Language {
  explicit Language(const char* code) { Preferences::standard().setValue("appLanguage", code); }
  ~Language() { Preferences::standard().remove("appLanguage"); }
};

QString hint(TunnelManager& m) { return m.failureHint().value_or(QString()); }

// The lines as the client writes them: a SOCKS-mode client says a failure once for the whole
// outage, a TUN-mode client at every attempt; a listener it cannot open ends its run.
struct Case {
  const char* name;
  QString line;
  int lines;  // how many of them the reason line waits for
  QString en, ru;
};
const Case kCases[] = {
    {"REALITY settings that are not the server's, SOCKS",
     P + "dial server: reality: tls handshake: EOF", 1,
     "The server did not complete the REALITY handshake: the public key, short ID or server "
     "name in Settings may not be the server's. Sign out and sign in again",
     "Сервер не завершил рукопожатие REALITY: открытый ключ, короткий ID или имя сервера в "
     "Настройках, возможно, не совпадают с серверными. Выйдите из аккаунта и войдите снова"},
    {"REALITY settings that are not the server's, TUN", P + "tun: dial: reality: tls handshake: EOF",
     3,
     "The server did not complete the REALITY handshake: the public key, short ID or server "
     "name in Settings may not be the server's. Sign out and sign in again",
     "Сервер не завершил рукопожатие REALITY: открытый ключ, короткий ID или имя сервера в "
     "Настройках, возможно, не совпадают с серверными. Выйдите из аккаунта и войдите снова"},
    {"another REALITY server",
     P + "dial server: reality: tls handshake: server did not present an ed25519 REALITY "
         "certificate",
     1,
     "The server did not complete the REALITY handshake: the public key, short ID or server "
     "name in Settings may not be the server's. Sign out and sign in again",
     "Сервер не завершил рукопожатие REALITY: открытый ключ, короткий ID или имя сервера в "
     "Настройках, возможно, не совпадают с серверными. Выйдите из аккаунта и войдите снова"},
    {"the site a REALITY server imitates, at the sign-in",
     P + "tun: handshake: tls: not our REALITY server — the server answered as the site it "
         "imitates, not as the REALITY server: -reality-public-key, -reality-short-id and "
         "-reality-server-name must all be the server's",
     3,
     "The server did not complete the REALITY handshake: the public key, short ID or server "
     "name in Settings may not be the server's. Sign out and sign in again",
     "Сервер не завершил рукопожатие REALITY: открытый ключ, короткий ID или имя сервера в "
     "Настройках, возможно, не совпадают с серверными. Выйдите из аккаунта и войдите снова"},
    {"wrong key, SOCKS",
     P + "SOCKS tunnel setup: auth: read auth reply: EOF — the server closed the sign-in, as it "
         "does when any of these is not the server's: the key (NV_KEY), -obfs none, -mux off, "
         "-replay-protect off",
     1,
     "The server closed the sign-in: the key in Settings may be out of date. Sign out and sign in "
     "again",
     "Сервер закрыл вход: ключ в Настройках, возможно, устарел. Выйдите из аккаунта и войдите "
     "снова"},
    {"server down, TUN", P + "tun: dial: dial tcp 127.0.0.1:8446: connect: connection refused", 3,
     "Nothing answers at the server address (connection refused). Check the server address and "
     "port",
     "По адресу сервера никто не отвечает (соединение отклонено). Проверьте адрес и порт сервера"},
    {"server down, SOCKS",
     P + "dial server: dial tcp 127.0.0.1:8446: connect: connection refused", 1,
     "Nothing answers at the server address (connection refused). Check the server address and "
     "port",
     "По адресу сервера никто не отвечает (соединение отклонено). Проверьте адрес и порт сервера"},
    {"port taken", P + "listen tcp 127.0.0.1:1080: bind: address already in use", 1,
     "Another program already holds 127.0.0.1:1080, where the SOCKS proxy listens: change SOCKS "
     "listen in Settings, or quit that program",
     "Адрес 127.0.0.1:1080, на котором слушает SOCKS-прокси, уже занят другой программой: "
     "измените адрес SOCKS в Настройках или закройте ту программу"},
    {"no route", P + "tun: dial: dial tcp 192.0.2.1:8446: connect: network is unreachable", 3,
     "There is no way to the server from this network. Check this computer's connection",
     "Из этой сети нет пути к серверу. Проверьте подключение этого компьютера"},
    {"unknown name", P + "dial server: dial tcp vpn.example:8446: lookup vpn.example: no such host",
     1,
     "The server's name cannot be found. Check the Server address in Settings and this "
     "computer's connection",
     "Имя сервера не находится. Проверьте адрес сервера в Настройках и подключение этого "
     "компьютера"},
    {"the server wants TLS",
     P + "tun: auth: read: EOF — the server speaks TLS on this port: add -tls (a REALITY listener "
         "takes -transport reality)",
     3, "The server uses TLS on this port: turn TLS on in Settings, under Advanced",
     "Сервер использует TLS на этом порту: включите TLS в Настройках, в разделе «Дополнительно»"},
    {"WebSocket",
     P + "tun: auth: read: EOF — the server offers WebSocket on this port: use -transport ws", 3,
     "The server takes WebSocket on this port: choose WS as the Transport in Settings, under "
     "Advanced",
     "Сервер принимает WebSocket на этом порту: выберите WS в поле «Транспорт» в Настройках, в "
     "разделе «Дополнительно»"},
    {"HTTPS site",
     P + "tun: auth: read: EOF — the server answered in HTTPS (HTTP/1.1 200 OK): -server names a "
         "web server, not the tunnel server (a REALITY listener answers so too: then use "
         "-transport reality)",
     3,
     "The server address leads to a web server, not the tunnel server: check the Server address "
     "in Settings",
     "Адрес сервера ведёт на веб-сервер, а не на сервер туннеля: проверьте адрес сервера в "
     "Настройках"},
};

TEST(FailureCause, TheReasonLineInEnglishAndRussian) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TunnelHarness h;
    TunnelManager& m = h.make();
    Language en("en");
    for (int i = 1; i <= c.lines; ++i) {
      EXPECT_EQ(m.failureHint(), std::nullopt) << "after " << i - 1 << " line(s)";
      m.handleLogLine(c.line);
    }
    EXPECT_EQ(hint(m), c.en);
    // A change of language shows at once, without another failure.
    Language ru("ru");
    EXPECT_EQ(hint(m), c.ru);
  }
}

// The reason line says the latest cause: a cause that changes takes the old words away at its
// first line and shows its own once it holds; a failure that names no cause leaves none.
TEST(FailureCause, TheReasonLineFollowsTheLatestCause) {
  const QString key = P + "tun: auth: read: EOF — the server closed the sign-in, as it does when "
                          "any of these is not the server's: the key (NV_KEY), -obfs none, -mux "
                          "off, -replay-protect off";
  const QString down = P + "tun: dial: dial tcp 127.0.0.1:8446: connect: connection refused";
  const QString reality = P + "dial server: reality: tls handshake: EOF";
  const QString taken = P + "listen tcp 127.0.0.1:1080: bind: address already in use";
  const QString plain = P + "tun: handshake: read frame: unexpected EOF";
  struct Step {
    QString line;
    const char* shown;  // the start of the reason line afterwards; "" none
  };
  const Step steps[] = {
      {key, ""},
      {key, ""},
      {key, "The server closed the sign-in"},
      {down, ""},  // the server went down: the key is no longer the reason
      {down, ""},
      {down, "Nothing answers at the server address"},
      {down, "Nothing answers at the server address"},
      {taken, "Another program already holds 127.0.0.1:1080"},
      {reality, "The server did not complete the REALITY handshake"},
      {plain, ""},
      {key, ""},
      {P + "tun: connected — 10.0.0.2/24 gw=10.0.0.1 via s (attempt 4)", ""},
  };
  Language en("en");
  TunnelHarness h;
  TunnelManager& m = h.make();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line.toStdString());
    m.handleLogLine(s.line);
    const QString shown = hint(m);
    if (*s.shown == '\0')
      EXPECT_EQ(shown, QString());
    else
      EXPECT_TRUE(shown.startsWith(QString::fromUtf8(s.shown))) << shown.toStdString();
  }
}

// Lines that are not the client's failure of the tunnel say nothing: one SOCKS target that the
// server refused, outside text that quotes a failure, another listener's line.
TEST(FailureCause, OnlyTheClientsFailureLines) {
  const QString none[] = {
      P + "SOCKS tunnel setup: server rejected example.com:443: connect: connection refused",
      P + "socks5: read: connection refused",
      P + "bypass: watching 1 domain(s): tun: dial: dial tcp 1.2.3.4:1: connect: connection "
          "refused",
      "tun: dial: dial tcp 127.0.0.1:8446: connect: connection refused",
      P + "tunnel open → x: listen tcp 127.0.0.1:1080: bind: address already in use",
      P + "tun: reconnect attempt 2 in 2s…",
  };
  for (const QString& line : none) {
    SCOPED_TRACE(line.toStdString());
    EXPECT_FALSE(FailureCause::fromLogLine(line).has_value());
  }
  // The server's own words are read only where the server spoke: a refusal that says
  // "connection refused" names no cause of the dial.
  EXPECT_EQ(FailureCause::fromLogLine(P + "tun: auth: server refused: connect: connection refused")
                .value_or(FailureCause{FailureCause::Kind::tlsOn, {}})
                .kind,
            FailureCause::Kind::other);
}

}  // namespace
