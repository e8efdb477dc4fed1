// The daemon set-up through the real osascript and launchctl stand-ins (nv-macemu), as root:
// what root ends up running when the user, or another local account, changes things while the
// administrator prompt is open. The stand-in osascript first does what the test asks (as the
// user or as a throw-away second account), then runs the real one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"
#include "app/tunnel/TunnelHarness.h"
#include "platform/runner.h"

namespace {

constexpr int kOtherUid = 54321;  // the second local account: no such user needs to exist
const QString kAsOther = QStringLiteral("setpriv --reuid=%1 --regid=%1 --clear-groups ").arg(kOtherUid);

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name), had_(qEnvironmentVariableIsSet(name)),
                                        old_(qgetenv(name)) {}
  ~EnvGuard() { had_ ? (void)qputenv(name_, old_) : (void)qunsetenv(name_); }

 private:
  const char* name_;
  bool had_;
  QByteArray old_;
};

struct RootDaemon {
  TunnelHarness h;
  QString macemu, marker = h.file("ran-as-root"), evil;
  std::unique_ptr<nv::platform::ExecRunner> runner;

  RootDaemon() {
    // The stand-ins keep their daemons in this test's own state folder.
    macemu = h.script("macemu", "NV_MACEMU_STATE_DIR='" + h.file("macemu-state") + "' exec '" +
                                    NV_MACEMU_PATH + "' \"$@\"");
    nv::platform::ExecOptions o;
    o.macemu_path = macemu.toStdString();
    runner = std::make_unique<nv::platform::ExecRunner>(o);
    evil = h.script("evil", "id -u > '" + marker + "'");
    QDir().mkpath(h.file("LaunchDaemons"));
    h.configure([](TunnelConfig& c) {
      c.server = "s:8446";
      c.mode = "tun";
      c.transport = "tcp";
      c.obfs = "none";
      c.keyHex = QString(64, 'a');
      c.deviceKeyHex = "dk";
    });
  }

  TunnelManager& make(const QString& duringPrompt,
                      const std::function<void(TunnelManager::Deps&)>& adjust = {}) {
    const QString osa =
        h.script("osascript", duringPrompt + "\nexec '" + macemu + "' osascript \"$@\"");
    return h.make([&, osa](TunnelManager::Deps& d) {
      d.runner = runner.get();
      d.resolveProgram = [osa](const QString& p, const QStringList& a) {
        return p == "/usr/bin/osascript" ? QStringList{osa} + a : QStringList{p} + a;
      };
      if (adjust) adjust(d);
    });
  }

  // Connects and waits for the administrator script's end; the label of the daemon, if any.
  QString start(TunnelManager& m) {
    m.connect();
    waitFor([&] { return h.clock.pending() == 2 || m.state().is(TunnelState::Kind::failed); });
    const QStringList lists = QDir(h.file("LaunchDaemons")).entryList({"*.plist"});
    if (lists.isEmpty()) return {};
    const QString label = lists.first().chopped(6);
    EXPECT_TRUE(waitFor([&] { return !m.daemonIsRunning(label); })) << "the daemon never ended";
    return label;
  }
};

// Root runs the program the list names: never a link that the user can repoint during the prompt.
TEST(TunnelDaemonRoot, ALinkSwappedDuringThePromptIsNotWhatRootRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "the administrator stand-in needs root";
  RootDaemon r;
  const QString link = r.h.file("home/bin/nv-client");  // ~/bin/nv-client, the user's own
  QDir().mkpath(QFileInfo(link).absolutePath());
  ASSERT_TRUE(QFile::link("/usr/bin/true", link));
  r.h.binary = link;
  TunnelManager& m = r.make("ln -sfn '" + r.evil + "' '" + link + "'");
  const QString label = r.start(m);
  ASSERT_FALSE(label.isEmpty()) << m.logLines().join('\n').toStdString();
  EXPECT_FALSE(QFile::exists(r.marker)) << "root ran the program swapped in during the prompt";
  EXPECT_TRUE(readAll(r.h.file("LaunchDaemons/" + label + ".plist"))
                  .contains("<string>" + QFileInfo("/usr/bin/true").canonicalFilePath().toUtf8() +
                            "</string>"));
  m.disconnect();
}

// Without a runtime folder of the user's, the list goes to the shared temporary folder, where a
// second account made the folders of the names it expects first (open to all) and, during the
// prompt, replaces every list it can reach with its own. And should anyone still change the
// list, root's script refuses it.
TEST(TunnelDaemonRoot, AnotherAccountCannotSwapTheList) {
  if (::geteuid() != 0) GTEST_SKIP() << "the administrator stand-in and a second account need root";
  struct Case {
    const char* name;
    QString who;  // the command prefix of the one who swaps the list
    bool started;
  };
  const Case cases[] = {
      {"a second account", kAsOther, true},
      {"anyone who can write the folder", "", false},
  };
  for (const Case& c : cases) {
    RootDaemon r;
    r.h.binary = "/usr/bin/true";
    QTemporaryDir shared;  // stands in for /tmp
    ASSERT_EQ(::chmod(QFile::encodeName(shared.path()), 01777), 0);
    EnvGuard tmpdir("TMPDIR"), runtime("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(shared.path()));
    qunsetenv("XDG_RUNTIME_DIR");
    for (const char* squat : {"NorvaneTunnel-private", "runtime-root"})
      ASSERT_EQ(::system(qPrintable(kAsOther + "mkdir -m 0777 '" + shared.filePath(squat) + "'")),
                0);
    // The second account's list runs its program; it knows the label from the process table.
    const QString forged = shared.filePath("forged.plist");
    writeFileForTest(forged, TunnelManager::daemonPropertyList("LABEL", {r.evil}, {},
                                                               r.h.file("evil.log")));
    QFile::setPermissions(forged, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    const QString swap = "for f in '" + shared.path() + "'/*/*.plist; do l=$(basename \"$f\" .plist); " +
                         c.who + "sh -c 'rm -f \"$1\"; sed \"s/LABEL/$2/\" \"$3\" > \"$1\"' sh \"$f\" \"$l\" '" +
                         forged + "' 2>/dev/null; done";
    const TunnelManager::Deps production = TunnelManager::defaultDeps();
    TunnelManager& m = r.make(swap, [&](TunnelManager::Deps& d) {
      d.tempDir = production.tempDir;
      d.privateDir = production.privateDir;
    });
    const QString label = r.start(m);
    EXPECT_FALSE(QFile::exists(r.marker)) << c.name << ": root ran the swapped list's program";
    EXPECT_EQ(!label.isEmpty(), c.started) << c.name << "\n" << m.logLines().join('\n').toStdString();
    if (!c.started) {
      EXPECT_TRUE(m.state().is(TunnelState::Kind::failed)) << c.name;
      EXPECT_TRUE(m.logLines().join('\n').contains("the daemon list changed after it was written"))
          << c.name;
    }
    for (const char* squat : {"NorvaneTunnel-private", "runtime-root"})
      EXPECT_TRUE(QDir(shared.filePath(squat)).isEmpty()) << c.name << ": wrote into " << squat;
    m.disconnect();
  }
}

}  // namespace
