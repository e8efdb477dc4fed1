// SOCKS mode end to end with the real programs: the manager starts nv-client against
// nv-testserver, curl goes through the SOCKS address that the system proxy setting names
// (nv-macemu's networksetup, in a private state folder), refusals end the session, and an
// unasked end of the client is retried on the fake clock.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>

#include "app/core/Preferences.h"
#include "app/testing/FullDisk.h"
#include "app/testing/LoopbackPort.h"
#include "app/testing/QtPrinters.h"
#include "app/tunnel/SystemProxy.h"
#include "app/tunnel/TunnelHarness.h"

namespace {

const QString kKey = QString(64, '5');

// Answers every HTTP request with one body and closes.
class TinyHttp : public QTcpServer {
 public:
  explicit TinyHttp(QByteArray body) : body_(std::move(body)) {
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          if (!s->readAll().contains("\r\n\r\n")) return;
          s->write(
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
              "Content-Length: " +
              QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
          s->disconnectFromHost();
        });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
    listen(QHostAddress::LocalHost, 0);
  }

 private:
  QByteArray body_;
};

struct TestServer {
  QProcess p;
  int port = 0;
  explicit TestServer(const QStringList& extra) {
    p.setProgram(NV_TESTSERVER_PATH);
    p.setArguments(QStringList{"-key", kKey, "-listen", "127.0.0.1:0"} + extra);
    p.start();
    // The listener's line (a REALITY listener's may follow others).
    QDeadlineTimer deadline(30'000);
    while (port == 0 && !deadline.hasExpired()) {
      if (!p.canReadLine() && !p.waitForReadyRead(int(deadline.remainingTime()))) break;
      auto m = QRegularExpression("^listening (?:tcp|reality) 127\\.0\\.0\\.1:(\\d+)")
                   .match(QString::fromUtf8(p.readLine()));
      if (m.hasMatch()) port = m.captured(1).toInt();
    }
  }
  ~TestServer() { stop(); }
  void stop() {
    if (p.state() == QProcess::NotRunning) return;
    p.kill();
    p.waitForFinished();
  }
};

// The stand-in's private state: its network services and their proxy settings.
struct MacemuState {
  QTemporaryDir dir;
  MacemuState() {
    qputenv("NV_MACEMU", NV_MACEMU_PATH);
    qputenv("NV_MACEMU_STATE_DIR", dir.path().toLocal8Bit());
  }
  ~MacemuState() {
    SystemProxy::waitForIdle();
    qunsetenv("NV_MACEMU_STATE_DIR");
  }
  QString proxy() {
    QProcess ns;
    ns.start(NV_MACEMU_PATH, {"networksetup", "-listnetworkserviceorder"});
    ns.waitForFinished();
    QStringList services = SystemProxy::parseServiceOrder(ns.readAllStandardOutput());
    if (services.isEmpty()) return "no service";
    ns.start(NV_MACEMU_PATH, {"networksetup", "-getsocksfirewallproxy", services.first()});
    ns.waitForFinished();
    return QString::fromUtf8(ns.readAllStandardOutput());
  }
};

// curl through the SOCKS proxy that the system setting names.
QByteArray curlVia(const QString& proxySetting, int httpPort, bool* ok) {
  auto m = QRegularExpression("Server: (\\S+)\\nPort: (\\d+)").match(proxySetting);
  QProcess curl;
  curl.start("curl",
             {"-sS", "--max-time", "20", "--socks5-hostname", m.captured(1) + ":" + m.captured(2),
              QString("http://127.0.0.1:%1/").arg(httpPort)});
  waitFor([&] { return curl.state() == QProcess::NotRunning; }, 30000);
  *ok = curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
  return curl.readAllStandardOutput();
}

void account(TunnelHarness& h, int serverPort, int socksPort) {
  h.configure([&](TunnelConfig& c) {
    c.server = QString("127.0.0.1:%1").arg(serverPort);
    c.mode = "socks";
    c.socksAddr = QString("127.0.0.1:%1").arg(socksPort);
    c.transport = "tcp";
    c.obfs = "none";
    c.tlsEnabled = false;
    c.keyFirst = false;
    c.keySession = false;
    c.keyHex = kKey;
    c.token = "tok-1";
    c.deviceKeyHex = "";
  });
  // The session check before a connect answers with the stored values.
  h.fetch = [&h](const TunnelFetchRequest&, std::function<void(const TunnelFetchResult&)> done) {
    TunnelFetchedConfig c;
    c.key = kKey;
    c.transport = "tcp";
    c.obfs = "none";
    done(c);
  };
}

// One manager with the real client against its own test server, web target and stand-in state.
struct SocksSession {
  MacemuState macemu;
  TinyHttp http;
  TestServer server;
  TunnelHarness h;
  const int socks = freeLoopbackPort();
  TunnelManager* m = nullptr;

  SocksSession(const QStringList& serverFlags, const QByteArray& body = "x")
      : http(body), server(serverFlags) {
    account(h, server.port, socks);
    h.binary = NV_CLIENT_PATH;
    m = &h.make([&](TunnelManager::Deps& d) {
      d.runner = &nv::platform::DefaultRunner();
      d.exitIPURL = QString("http://127.0.0.1:%1/ip").arg(http.serverPort());
    });
    SystemProxy::setRunner(nullptr);
  }
  bool connect() {
    m->connect();
    return waitFor([&] { return m->state() == TunnelState::connected(); });
  }
  QString direct() const { return QString("Server: 127.0.0.1\nPort: %1\n").arg(socks); }
  QByteArray curl(const QString& proxy, bool* ok) { return curlVia(proxy, http.serverPort(), ok); }
  // A run's end, by itself or stopped by the manager.
  int exits() const {
    return m->logLines().filter("Process exited").size() +
           m->logLines().count("nv-client stopped");
  }
  std::string log() const { return m->logLines().join("\n").toStdString(); }
};

TEST(TunnelSocksE2E, ConnectCurlProxyAndDisconnect) {
  SocksSession s({"-token", "tok-1"}, "203.0.113.7");
  ASSERT_GT(s.server.port, 0);
  TunnelManager& m = *s.m;
  QStringList states;
  QObject::connect(&m, &TunnelManager::stateChanged, [&] { states << m.state().label(); });

  ASSERT_TRUE(s.connect()) << s.log();
  states.removeDuplicates();
  EXPECT_EQ(states, QStringList({"Connecting…", "Connected"}));
  EXPECT_TRUE(m.socksActive());
  ASSERT_TRUE(waitFor([&] { return m.statsPort().has_value(); }));

  bool ok = false;
  // Connected means the setting names the listener already: nothing has used it yet.
  EXPECT_TRUE(s.macemu.proxy().startsWith("Enabled: Yes")) << s.macemu.proxy().toStdString();
  EXPECT_TRUE(s.macemu.proxy().contains(s.direct())) << s.macemu.proxy().toStdString();
  EXPECT_EQ(m.exitIP(), std::nullopt) << "no tunnel has opened";
  EXPECT_EQ(s.curl(s.direct(), &ok), "203.0.113.7");
  EXPECT_TRUE(ok);
  ASSERT_TRUE(waitFor([&] { return s.macemu.proxy().startsWith("Enabled: Yes"); }));
  EXPECT_EQ(s.curl(s.macemu.proxy(), &ok), "203.0.113.7");
  EXPECT_TRUE(ok);
  ASSERT_TRUE(waitFor([&] { return m.exitIP().has_value(); }));
  EXPECT_EQ(m.exitIP(), "203.0.113.7");

  m.disconnect();
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  ASSERT_TRUE(waitFor([&] { return s.macemu.proxy().startsWith("Enabled: No"); }));
  EXPECT_FALSE(m.exitIP().has_value());
  ASSERT_TRUE(waitFor([&] { return s.exits() == 1; }));
  EXPECT_EQ(m.state(), TunnelState::disconnected());
}

// The server goes away: the running client keeps its listener (the application learns of
// trouble only from lines), requests fail. Another program holds the SOCKS port: the first
// start that meets it says so and where to change it, and no retry follows (none would free it)
// until the user's Connect.
TEST(TunnelSocksE2E, ServerGoneAndPortTaken) {
  SocksSession s({});
  TunnelManager& m = *s.m;
  ASSERT_TRUE(s.connect()) << s.log();
  s.server.stop();
  bool ok = true;
  s.curl(s.direct(), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(m.state(), TunnelState::connected());

  // Something else holds the SOCKS port: the client cannot listen and ends by itself.
  QTcpServer squatter;
  m.disconnect();
  ASSERT_TRUE(waitFor([&] { return s.exits() == 1; }));
  ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, s.socks));
  const QString taken = QString("Another program already holds 127.0.0.1:%1, where the SOCKS "
                                "proxy listens: change SOCKS listen in Settings, or quit that "
                                "program")
                            .arg(s.socks);
  m.connect();
  ASSERT_TRUE(waitFor([&] {
    return m.logLines().filter("Process exited (status 1)").size() == 1;
  })) << s.log();
  // Said at the first failure: another program holds it, and where to change it; the session
  // goes on retrying, since that program may let the port go (another account's tunnel ending).
  ASSERT_TRUE(waitFor([&] { return m.failureHint().value_or(QString()) == taken; })) << s.log();
  EXPECT_TRUE(m.retrying());
  // The program that held it quits: the next retry takes the port, with no Connect from anyone.
  squatter.close();
  for (int i = 0; i < 40 && m.state() != TunnelState::connected(); ++i) {
    s.h.clock.advance(60'000);
    waitFor([&] { return m.state() == TunnelState::connected(); }, 250);
  }
  ASSERT_EQ(m.state(), TunnelState::connected()) << s.log();
  EXPECT_EQ(m.failureHint(), std::nullopt);
  m.disconnect();
}

// A full home: the desktop has a proxy setting, but it cannot be written. The session works,
// and the manager says the proxy is to be set by hand because the write failed (the tool's
// reason), never that the system has no proxy setting.
TEST(TunnelSocksE2E, AFullHomeSaysTheWriteFailed) {
  FullDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "mounting a small file system needs root";
  SocksSession s({"-token", "tok-1"});
  // The stand-in's state lives on the small disk, made before it fills.
  qputenv("NV_MACEMU_STATE_DIR", disk.path().toLocal8Bit());
  ASSERT_FALSE(s.macemu.proxy().contains("no service"));
  disk.fill();
  TunnelManager& m = *s.m;
  ASSERT_TRUE(s.connect()) << s.log();
  ASSERT_TRUE(waitFor([&] { return m.systemProxyByHand(); })) << s.log();
  EXPECT_TRUE(m.systemProxyUnwritten().endsWith("no space left on device", Qt::CaseInsensitive))
      << m.systemProxyUnwritten().toStdString();
  EXPECT_EQ(m.logLines().filter("no proxy setting").size(), 0) << s.log();
  EXPECT_EQ(m.logLines().filter("System SOCKS proxy not set: the proxy setting could not be "
                                "written (networksetup: ").size(),
            1)
      << s.log();
  // Room again: the next session's switch is written, and no write failure is left to tell
  // (whether this desktop then uses it is the desktop's own matter).
  m.disconnect();
  disk.makeRoom();
  ASSERT_TRUE(s.connect()) << s.log();
  ASSERT_TRUE(waitFor([&] { return s.macemu.proxy().startsWith("Enabled: Yes"); }));
  ASSERT_TRUE(waitFor([&] { return m.systemProxyUnwritten().isEmpty(); })) << s.log();
  m.disconnect();
}

// TLS is stored while the server serves none: every tunnel fails the same way; the client says
// so once for the outage, and the manager says why and what to change (the client's own likely
// cause, in the user's words).
TEST(TunnelSocksE2E, RepeatedFailuresForOneCauseAreExplained) {
  SocksSession s({});
  TunnelManager& m = *s.m;
  s.h.configure([](TunnelConfig& c) { c.tlsEnabled = true; });
  ASSERT_TRUE(s.connect()) << s.log();
  EXPECT_EQ(m.failureHint(), std::nullopt);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    bool ok = true;
    s.curl(s.direct(), &ok);
    EXPECT_FALSE(ok);
  }
  ASSERT_TRUE(waitFor([&] {
    return m.logLines().filter("the server ended the TLS handshake").size() == 1;
  })) << s.log();
  ASSERT_TRUE(waitFor([&] { return m.failureHint().has_value(); })) << s.log();
  EXPECT_EQ(*m.failureHint(),
            "The server does not use TLS on this port: turn TLS off in Settings, under Advanced");
  m.disconnect();
  EXPECT_EQ(m.failureHint(), std::nullopt);
}

// The reason line for what the real client reports, in English and Russian: REALITY settings
// that are not the server's, a key that is not the server's, a server that is down.
TEST(TunnelSocksE2E, TheReasonLineSaysTheCause) {
  // A test key pair of the REALITY listener's (X25519, unpadded base64url).
  const QString priv = "4CH58_iu4EzdpHCADxX-s_ZX_o8z4tU-hAE6Y1yBsF4";
  const QString pub = "FXZtfrPQTce4t2U_NRffCoGU2y9NZHZr6m__4P_S2Xo";
  struct Case {
    const char* name;
    QStringList server;
    QString transport;
    bool serverDown;
    QString en, ru;
  };
  const Case cases[] = {
      {"REALITY short ID the server does not know",
       {"-listen", "", "-reality-listen", "127.0.0.1:0", "-reality-private-key", priv,
        "-reality-short-ids", "0a0b", "-reality-server-names", "www.example.com"},
       "reality", false,
       "The server did not complete the REALITY handshake: the public key, short ID or server "
       "name in Settings may not be the server's. Sign out and sign in again",
       "Сервер не завершил рукопожатие REALITY: открытый ключ, короткий ID или имя сервера в "
       "Настройках, возможно, не совпадают с серверными. Выйдите из аккаунта и войдите снова"},
      {"a key that is not the server's", {"-key", QString(64, '6')}, "tcp", false,
       "The server closed the sign-in: the key in Settings may be out of date. Sign out and sign "
       "in again",
       "Сервер закрыл вход: ключ в Настройках, возможно, устарел. Выйдите из аккаунта и войдите "
       "снова"},
      {"the server is down", {}, "tcp", true,
       "Nothing answers at the server address (connection refused). Check the server address and "
       "port",
       "По адресу сервера никто не отвечает (соединение отклонено). Проверьте адрес и порт "
       "сервера"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preferences::standard().setValue("appLanguage", "en");
    SocksSession s(c.server);
    ASSERT_GT(s.server.port, 0);
    TunnelManager& m = *s.m;
    s.h.configure([&](TunnelConfig& cfg) {
      cfg.transport = c.transport;
      cfg.realityPublicKey = pub;
      cfg.realityShortID = "0c0d";
      cfg.realityServerName = "www.example.com";
      cfg.realityFingerprint = "chrome";
    });
    s.h.fetch = [&](const TunnelFetchRequest&,
                    std::function<void(const TunnelFetchResult&)> done) {
      TunnelFetchedConfig f;
      f.key = kKey;
      f.transport = c.transport;
      f.obfs = "none";
      done(f);
    };
    if (c.serverDown) s.server.stop();
    ASSERT_TRUE(s.connect()) << s.log();
    bool ok = true;
    s.curl(s.direct(), &ok);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(waitFor([&] { return m.failureHint().has_value(); })) << s.log();
    EXPECT_EQ(*m.failureHint(), c.en) << s.log();
    Preferences::standard().setValue("appLanguage", "ru");
    EXPECT_EQ(m.failureHint().value_or(QString()), c.ru);
    m.disconnect();
  }
  Preferences::standard().remove("appLanguage");
}

TEST(TunnelSocksE2E, RefusalsStopTheSession) {
  struct Case {
    QString refusal;
    QString state;
  };
  const Case cases[] = {
      {"AUTH_ERR VPN entitlement expired", "Your paid period has ended. Pay to connect again"},
      {"device revoked",
       "Access from this device has been closed. If this is a mistake, contact support"},
      {"AUTH_ERR invalid or expired token", "Authentication rejected — sign in again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.toStdString());
    SocksSession s({"-refuse-auth", c.refusal});
    TunnelManager& m = *s.m;
    ASSERT_TRUE(s.connect()) << s.log();
    bool ok = true;
    s.curl(s.direct(), &ok);
    ASSERT_TRUE(waitFor([&] { return m.state().is(TunnelState::Kind::failed); })) << s.log();
    EXPECT_EQ(m.state(), TunnelState::failed(c.state));
    ASSERT_TRUE(waitFor([&] { return s.exits() == 1; }));
    EXPECT_EQ(m.state(), TunnelState::failed(c.state));
    EXPECT_EQ(s.h.clock.pending(), 0u) << "no retry";
    // The "on" of the first tunnel and the "off" of the refusal's teardown keep their order.
    SystemProxy::waitForIdle();
    EXPECT_FALSE(s.macemu.proxy().startsWith("Enabled: Yes")) << s.log();
  }
}

// The server asks for a renewal: the client writes token.new and announces it; the manager
// stores the token and removes the file.
TEST(TunnelSocksE2E, TokenRenewal) {
  // The renewed token is the one the next tunnel presents.
  SocksSession s({"-token", "tok-1,tok-2", "-renew-token", "tok-2"});
  TunnelManager& m = *s.m;
  ASSERT_TRUE(s.connect()) << s.log();
  bool ok = false;
  s.curl(s.direct(), &ok);
  ASSERT_TRUE(waitFor([&] { return s.h.pm.config().token == "tok-2"; })) << s.log();
  EXPECT_TRUE(m.logLines().contains("✓ token renewed"));
  // Every tunnel the client opens is renewed again (curl's connection too), so a later
  // token.new may be written after the first was taken: the manager must take that one as well.
  const QString tokenFile = QDir(s.h.support()).filePath("token.new");
  EXPECT_TRUE(waitFor([&] { return !QFile::exists(tokenFile); })) << s.log();
  m.disconnect();
}

}  // namespace
