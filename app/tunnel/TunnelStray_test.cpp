// The clients the application ends at its start: only the one it started itself (recorded while
// it runs, checked to be the same process), never another nv-client of the user's by its name.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QThreadPool>
#include <mutex>

#include "app/testing/QtPrinters.h"
#include "app/tunnel/SystemProxy.h"
#include "app/tunnel/TunnelHarness.h"

namespace {

const std::string kSeen = "Thu Dec 17 05:40:35 2026 nv-client";

// ps describes every process as `described` says (empty: ps fails, the process is gone); every
// command is kept.
class PsRunner : public nv::platform::CommandRunner {
 public:
  nv::platform::CommandResult Run(const nv::platform::Command& cmd) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(cmd.Line());
    if (cmd.name == "/bin/ps") {
      if (described.empty()) return {"", nv::Error::New("exit status 1")};
      return {described + "\n", {}};
    }
    return {"", {}};
  }
  std::vector<std::string> of(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind(name, 0) == 0) out.push_back(c);
    return out;
  }
  std::mutex mu;
  std::string described = kSeen;
  std::vector<std::string> calls;
};

struct StrayFixture {
  TunnelHarness h;
  PsRunner runner;
  StrayFixture() { SystemProxy::setRunner(&runner); }
  ~StrayFixture() {
    h.mgr.reset();
    SystemProxy::waitForIdle();
    SystemProxy::setRunner(nullptr);
  }
  QString record() const { return h.support() + "/nv-client.pid"; }
  void writeRecord(qint64 pid, const QString& ps) {
    QDir().mkpath(h.support());
    QFile f(record());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(QJsonObject{{"pid", pid}, {"ps", ps}}).toJson());
  }
  // The manager as the application makes it at its start; returns once the clean-up ran.
  TunnelManager& start() {
    TunnelManager& m = h.make([&](TunnelManager::Deps& d) {
      d.runner = &runner;
      d.startupCleanup = true;
    });
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    return m;
  }
};

TEST(TunnelStray, OnlyTheClientThisAppLeftIsEnded) {
  struct Case {
    const char* name;
    bool record;
    std::string psNow;  // what ps says of the recorded process id now
    bool ended;
  };
  const Case cases[] = {
      {"no record: a client started by hand", false, kSeen, false},
      {"the same client still runs", true, kSeen, true},
      {"the id now belongs to a later nv-client", true, "Thu Dec 17 05:41:02 2026 nv-client", false},
      {"the id now belongs to another program", true, "Thu Dec 17 05:40:35 2026 sleep", false},
      {"the recorded client is gone", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrayFixture f;
    if (c.record) f.writeRecord(4242, QString::fromStdString(kSeen));
    f.runner.described = c.psNow;
    f.start();
    EXPECT_TRUE(f.runner.of("/usr/bin/killall").empty()) << "clients ended by name";
    EXPECT_EQ(f.runner.of("/bin/kill"),
              c.ended ? std::vector<std::string>{"/bin/kill -TERM 4242"} : std::vector<std::string>{});
    EXPECT_FALSE(QFile::exists(f.record())) << "a record is used once";
  }
}

// A link planted in the record's place, or a record that is not JSON, ends nothing.
TEST(TunnelStray, ARecordNotTheAppsOwnEndsNothing) {
  StrayFixture f;
  QTemporaryDir elsewhere;
  const QString planted = elsewhere.filePath("r");
  QFile p(planted);
  ASSERT_TRUE(p.open(QIODevice::WriteOnly));
  p.write(QJsonDocument(QJsonObject{{"pid", 1}, {"ps", QString::fromStdString(kSeen)}}).toJson());
  p.close();
  QDir().mkpath(f.h.support());
  ASSERT_TRUE(QFile::link(planted, f.record()));
  f.start();
  EXPECT_TRUE(f.runner.of("/bin/kill").empty());

  StrayFixture g;
  QDir().mkpath(g.h.support());
  QFile r(g.record());
  ASSERT_TRUE(r.open(QIODevice::WriteOnly));
  r.write("4242 nv-client");
  r.close();
  g.start();
  EXPECT_TRUE(g.runner.of("/bin/kill").empty());
}

// The child is recorded while it runs, as ps describes it, and the record goes with its end.
TEST(TunnelStray, TheChildIsRecordedWhileItRuns) {
  StrayFixture f;
  f.h.configure([](TunnelConfig& c) {
    c.server = "s1:8446";
    c.mode = "socks";
    c.transport = "tcp";
    c.keyHex = QString(64, 'a');
    c.deviceKeyHex = "dk";
  });
  const QString stop = f.h.file("stop");
  f.h.binary = f.h.script("client", "while [ ! -e '" + stop + "' ]; do sleep 0.05; done");
  TunnelManager& m = f.h.make([&](TunnelManager::Deps& d) { d.runner = &f.runner; });
  m.connect();
  ASSERT_TRUE(waitFor([&] { return QFile::exists(f.record()); }));
  QFile r(f.record());
  ASSERT_TRUE(r.open(QIODevice::ReadOnly));
  const QJsonObject o = QJsonDocument::fromJson(r.readAll()).object();
  EXPECT_GT(o.value("pid").toInteger(), 0);
  EXPECT_EQ(o.value("ps").toString().toStdString(), kSeen);
  EXPECT_EQ(f.runner.of("/bin/ps"),
            std::vector<std::string>{"/bin/ps -o lstart= -o comm= -p " +
                                     std::to_string(o.value("pid").toInteger())});
  QFile(stop).open(QIODevice::WriteOnly);
  ASSERT_TRUE(waitFor([&] { return m.logLines().filter("Process exited").size() == 1; }));
  EXPECT_FALSE(QFile::exists(f.record()));
  m.disconnect();
}

// Another program on the SOCKS address is left alone, and the log says why the tunnel cannot
// have it.
TEST(TunnelStray, TheLogSaysWhoHoldsThePort) {
  QTcpServer other;
  ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
  const QString addr = "127.0.0.1:" + QString::number(other.serverPort());
  for (bool ownHeldIt : {false, true}) {
    SCOPED_TRACE(ownHeldIt ? "the client this app left held it" : "a client started by hand");
    StrayFixture f;
    f.h.configure([&](TunnelConfig& c) {
      c.mode = "socks";
      c.socksAddr = addr;
    });
    if (ownHeldIt) f.writeRecord(4242, QString::fromStdString(kSeen));
    TunnelManager& m = f.start();
    const QStringList said = m.logLines().filter("held by another program");
    if (ownHeldIt) {
      EXPECT_TRUE(said.isEmpty());
    } else {
      ASSERT_EQ(said.size(), 1) << m.logLines().join('\n').toStdString();
      EXPECT_TRUE(said[0].contains(addr));
    }
    EXPECT_TRUE(other.isListening());
  }
  // TUN mode's client takes no SOCKS port.
  StrayFixture tun;
  tun.h.configure([&](TunnelConfig& c) {
    c.mode = "tun";
    c.socksAddr = addr;
  });
  EXPECT_TRUE(tun.start().logLines().filter("held by another program").isEmpty());
}

}  // namespace
