// The TUN-mode daemon: its property list and scripts, the messages of a failed administrator
// step, and its life with a stand-in osascript (a script that records what it was asked) and a
// launchctl whose answer the test sets.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QXmlStreamReader>
#include <map>
#include <mutex>
#include <set>

#include "app/core/AppPlatform.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"
#include "app/tunnel/TunnelHarness.h"

namespace {

const QString P = "2026/03/04 05:06:07 ";

TEST(TunnelDaemon, QuotingSurvivesTheShellAndAppleScript) {
  const QString nasty = "it's a \"path\" with \\ and $HOME";
  QProcess sh;
  sh.start("/bin/sh", {"-c", "printf %s " + TunnelManager::shellQuote(nasty)});
  ASSERT_TRUE(sh.waitForFinished());
  EXPECT_EQ(QString::fromUtf8(sh.readAllStandardOutput()), nasty);
  EXPECT_EQ(TunnelManager::shellQuote("a'b"), "'a'\\''b'");

  QString as = TunnelManager::appleScriptFor("echo \"a\\b\"");
  EXPECT_EQ(as, "do shell script \"echo \\\"a\\\\b\\\"\" with administrator privileges");
}

TEST(TunnelDaemon, StartupAndBootoutScripts) {
  const QString digest = QString(64, 'e');
  const QString s = TunnelManager::startupScript(
      "/run/user/0/x.plist", "/Library/LaunchDaemons/x.plist", "/Library/LaunchDaemons", digest);
  EXPECT_EQ(s,
            "for p in /Library/LaunchDaemons/ip.kelmar.norvanetunnel.tun.*.plist; do [ -e \"$p\" ] "
            "|| continue; l=$(/usr/bin/basename \"$p\" .plist); /bin/launchctl bootout "
            "system/\"$l\" 2>/dev/null; /bin/rm -f \"$p\"; done; /bin/cp '/run/user/0/x.plist' "
            "'/Library/LaunchDaemons/x.plist' && /usr/sbin/chown root:wheel "
            "'/Library/LaunchDaemons/x.plist' && /bin/chmod 600 '/Library/LaunchDaemons/x.plist' "
            "&& { [ \"$(/usr/bin/shasum -a 256 < '/Library/LaunchDaemons/x.plist')\" = '" +
                digest +
                "  -' ] || { echo 'the daemon list changed after it was written' >&2; false; }; } "
                "&& /bin/launchctl bootstrap system '/Library/LaunchDaemons/x.plist' || { /bin/rm "
                "-f '/Library/LaunchDaemons/x.plist'; exit 1; }");
  EXPECT_EQ(TunnelManager::bootoutScript("L", "/Library/LaunchDaemons/L.plist"),
            "launchctl bootout system/L 2>/dev/null; rm -f '/Library/LaunchDaemons/L.plist'");
}

// The digest check in the script, run by a real shell: the list as written is installed; a list
// changed after it was written is refused and no copy of it stays.
TEST(TunnelDaemon, TheScriptInstallsOnlyTheListAsWritten) {
  QTemporaryDir dir;
  const QString written = dir.filePath("t.plist"), installed = dir.filePath("i.plist");
  const QByteArray list = "<plist>the list</plist>\n";
  const QString digest = QCryptographicHash::hash(list, QCryptographicHash::Sha256).toHex();
  for (const bool changed : {false, true}) {
    writeFileForTest(written, changed ? list + "<!-- swapped -->" : list);
    QString script = TunnelManager::startupScript(written, installed, dir.path(), digest);
    // Only the digest step is under test: the tools of the other steps are stood in for.
    script.replace("/usr/sbin/chown root:wheel", "true").replace("/bin/launchctl bootstrap system", "test -f");
    QProcess sh;
    sh.start("/bin/sh", {"-c", script});
    ASSERT_TRUE(sh.waitForFinished());
    EXPECT_EQ(sh.exitCode(), changed ? 1 : 0) << sh.readAllStandardError().toStdString();
    EXPECT_EQ(QFile::exists(installed), !changed);
    QFile::remove(installed);
  }
}

TEST(TunnelDaemon, PropertyList) {
  QByteArray xml = TunnelManager::daemonPropertyList(
      "lbl", {"/usr/local/bin/nv-client", "-mode", "tun"}, {{"NV_KEY", "k&<"}}, "/tmp/l.log");
  QXmlStreamReader r(xml);
  QStringList seen;
  while (!r.atEnd()) {
    r.readNext();
    if (r.isStartElement() && r.name() != QStringLiteral("plist") &&
        r.name() != QStringLiteral("dict") && r.name() != QStringLiteral("array"))
      seen << r.name().toString() + "=" + r.readElementText(QXmlStreamReader::IncludeChildElements);
  }
  ASSERT_FALSE(r.hasError()) << r.errorString().toStdString();
  EXPECT_EQ(seen, QStringList({"key=Label", "string=lbl", "key=ProgramArguments",
                               "string=/usr/local/bin/nv-client", "string=-mode", "string=tun",
                               "key=EnvironmentVariables", "key=NV_KEY", "string=k&<",
                               "key=StandardOutPath", "string=/tmp/l.log", "key=StandardErrorPath",
                               "string=/tmp/l.log", "key=RunAtLoad", "true=", "key=KeepAlive",
                               "false="}));
  EXPECT_FALSE(TunnelManager::daemonPropertyList("l", {"p"}, {}, "x").contains("Environment"));
}

TEST(TunnelDaemon, AdminMessagesAndLabels) {
  struct Case {
    QString err, message;
  };
  // The password is the one of this computer's account: the text names the system it runs on.
  const QString wrongPassword =
      AppPlatform::name() == "macos"
          ? "Wrong macOS administrator password — this is your Mac login, not your VPN account"
          : "Wrong administrator password — use the password you log in to " +
                AppPlatform::displayName() + " with, not your VPN account's";
  if (AppPlatform::name() == "linux") {
    EXPECT_EQ(AppPlatform::displayName(), "Linux");
  }
  const Case cases[] = {
      {"execution error: The administrator user name or password was incorrect. (-60005)",
       wrongPassword},
      {"execution error: User canceled. (-128)", "Administrator authorization was cancelled"},
      {"", "Admin authorization failed or was cancelled"},
      {"sh: line 1: /bin/launchctl: command not found",
       "Password accepted, but the privileged start-up could not run: /bin/launchctl is missing. "
       "This is a bug in the app — the log has the exact line."},
      {"execution error: Bootstrap failed: 5: Input/output error (5)",
       "Password accepted, but the privileged start-up failed. The log has the exact line."},
      {"/bin/sh: syntax error",
       "Password accepted, but the privileged start-up failed. The log "
       "has the exact line."},
      {"execution error: odd (0)", "execution error: odd (0)"},
      {"execution error: other (-1743)", "execution error: other (-1743)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TunnelManager::adminAuthMessage(c.err), c.message) << c.err.toStdString();
  EXPECT_EQ(TunnelManager::missingToolInError("command not found: x"), std::nullopt);

  EXPECT_EQ(TunnelManager::daemonLabels({"ip.kelmar.norvanetunnel.tun.A.plist",
                                         "ip.kelmar.norvanetunnel.tun.B.plist.bak",
                                         "com.other.plist", "ip.kelmar.norvanetunnel.tun.C.plist"}),
            QStringList({"ip.kelmar.norvanetunnel.tun.A", "ip.kelmar.norvanetunnel.tun.C"}));
}

// launchctl print answers "running" for the labels in the set and "not running" for any other
// (a daemon that ended stays known until it is booted out), each this account's unless `owners`
// names another line for it (empty: no owner); while `failing` holds an error, the query itself
// fails with it.
class LaunchctlRunner : public nv::platform::CommandRunner {
 public:
  nv::platform::CommandResult Run(const nv::platform::Command& cmd) override {
    if (cmd.name == "/bin/launchctl" && cmd.args.size() == 2 && cmd.args[0] == "print") {
      std::lock_guard<std::mutex> lock(mu);
      ++prints;
      if (!failing.empty()) return {"", nv::Error::New(failing)};
      std::string label = cmd.args[1].substr(7);
      const char* state = running.count(label) ? "running" : "not running";
      std::string pid = running.count(label) && pids.count(label)
                            ? "\tpid = " + std::to_string(pids[label]) + "\n"
                            : std::string();
      auto owner = owners.find(label);
      const std::string ownerLine = owner != owners.end()
                                        ? owner->second
                                        : "\towner uid = " + std::to_string(::getuid()) + "\n";
      return {"system/" + label + " = {\n\tstate = " + state + "\n" + pid + ownerLine + "}\n",
              {}};
    }
    return fallback.Run(cmd);
  }
  std::mutex mu;
  std::set<std::string> running;
  std::map<std::string, qint64> pids;  // named by print while running
  std::map<std::string, std::string> owners;
  std::string failing;
  int prints = 0;
  nv::platform::FakeRunner fallback;
};

struct DaemonFixture {
  TunnelHarness h;
  LaunchctlRunner launchctl;
  QString calls = h.file("osascript.calls");  // one AppleScript text per line
  QString lists = h.file("osascript.lists");  // the temporary list of each start, as root read it

  // The stand-in osascript records its AppleScript text and the list it was asked to install,
  // and answers as `answer` says.
  TunnelManager& make(const QString& answer,
                       const std::function<void(TunnelManager::Deps&)>& more = {}) {
    const QString fake = h.script(
        "osascript", "printf '%s\\n' \"$2\" >> '" + calls +
                         "'\nsrc=$(printf %s \"$2\" | sed -n \"s|.*/bin/cp '\\([^']*\\)'.*|\\1|p\")\n"
                         "[ -z \"$src\" ] || cat \"$src\" >> '" + lists + "'\n" + answer);
    launchctl.fallback.AllowPrefix("/sbin/ifconfig");
    launchctl.fallback.AllowPrefix("/usr/sbin/networksetup");
    return h.make([&, fake](TunnelManager::Deps& d) {
      d.runner = &launchctl;
      d.resolveProgram = [fake](const QString& p, const QStringList& a) {
        return p == "/usr/bin/osascript" ? QStringList{fake} + a : QStringList{p} + a;
      };
      if (more) more(d);
    });
  }
  void account() {
    h.configure([](TunnelConfig& c) {
      c.server = "s:8446";
      c.mode = "tun";
      c.transport = "tcp";
      c.obfs = "none";
      c.keyHex = QString(64, 'a');
      c.token = "tok";
      c.deviceKeyHex = "dk";
    });
    // Root runs it: a program only root can change (the launchctl stand-in never starts it).
    h.binary = "/bin/true";
  }
  QString label() const {
    QStringList logs = QDir(h.dir.path()).entryList({"ip.kelmar.norvanetunnel.tun.*.log"});
    return logs.isEmpty() ? QString() : logs.first().chopped(4);
  }
  void append(const QString& line) {
    QFile f(h.file(label() + ".log"));
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write((line + "\n").toUtf8());
  }
  int prompts(const QByteArray& kind) const { return int(readAll(calls).count(kind)); }
};

TEST(TunnelDaemon, InstalledRunningRenewedAndEnded) {
  DaemonFixture f;
  f.account();
  TunnelManager& m = f.make("exit 0");
  m.connect();
  EXPECT_FALSE(m.socksActive());
  EXPECT_TRUE(m.logLines().contains("→ s:8446 [tcp/none] (TUN — admin password required)"));
  ASSERT_TRUE(waitFor([&] { return f.h.clock.pending() == 2; }));  // log tail and liveness
  const QString label = f.label();
  ASSERT_FALSE(label.isEmpty());
  const QString script = QString::fromUtf8(readAll(f.calls));
  EXPECT_TRUE(script.contains("/bin/launchctl bootstrap system '" +
                              f.h.file("LaunchDaemons/" + label + ".plist") + "'"));
  EXPECT_FALSE(QFile::exists(f.h.file(label + ".plist"))) << "temporary list removed";
  f.launchctl.running.insert(label.toStdString());

  f.append(P + "stats: listening on 127.0.0.1:4242");
  f.append(P + "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via s:8446 (attempt 1)");
  f.h.clock.advance(300);
  EXPECT_EQ(m.state(), TunnelState::connected());
  EXPECT_EQ(m.statsPort(), 4242);

  const QString renewed = QDir(f.h.support()).filePath("token.new");
  writeFileForTest(renewed, "tok-2\n");
  f.append(P + "TOKEN_RENEWED_FILE " + renewed);
  f.h.clock.advance(300);
  EXPECT_EQ(f.h.pm.config().token, "tok-2");
  EXPECT_FALSE(QFile::exists(renewed));

  // The daemon ends: its last line is handled before the end, then it is booted out.
  f.append(P + "tun: tunnel lost: EOF");
  f.launchctl.running.clear();
  f.h.clock.advance(2000);
  EXPECT_TRUE(m.logLines().contains(P + "tun: tunnel lost: EOF"));
  EXPECT_EQ(m.state(), TunnelState::failed("Reconnecting in 1s…"));
  // Gone by itself: no administrator prompt to boot it out, also not at the disconnect.
  m.disconnect();
  EXPECT_EQ(f.prompts("bootout system/ip."), 0);
  EXPECT_EQ(f.prompts("bootstrap system"), 1);
  // The list names the program by its canonical path, which only root can change.
  EXPECT_TRUE(readAll(f.lists).contains(
      "<string>" + QFileInfo("/bin/true").canonicalFilePath().toUtf8() + "</string>"));
}

// A status query that fails says nothing about the daemon: the session goes on as its log says,
// with no new administrator prompt, and a disconnect still boots out the daemon it started.
TEST(TunnelDaemon, AFailedStatusQueryIsUnknownNotGone) {
  struct Case {
    const char* name;
    std::string failing;
  };
  const Case cases[] = {
      {"records unreadable", "exit status 113"},
      {"launchctl fails otherwise", "exit status 1"},
      {"launchctl cannot start", "fork/exec /bin/launchctl: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonFixture f;
    f.account();
    TunnelManager& m = f.make("exit 0");
    m.connect();
    ASSERT_TRUE(waitFor([&] { return f.h.clock.pending() == 2; }));
    const QString label = f.label();
    {
      std::lock_guard<std::mutex> lock(f.launchctl.mu);
      f.launchctl.running.insert(label.toStdString());
      f.launchctl.failing = c.failing;
    }
    f.append(P + "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via s:8446 (attempt 1)");
    for (int i = 0; i < 10; ++i) f.h.clock.advance(2000);
    {
      std::lock_guard<std::mutex> lock(f.launchctl.mu);
      EXPECT_GE(f.launchctl.prints, 10);
    }
    EXPECT_EQ(m.state(), TunnelState::connected());
    EXPECT_EQ(f.h.clock.pending(), 2u) << "still following the daemon";
    EXPECT_EQ(f.prompts("bootstrap system"), 1) << "no new start";
    EXPECT_EQ(f.prompts("bootout system/ip."), 0) << "no teardown";

    m.disconnect();
    EXPECT_EQ(m.state(), TunnelState::disconnected());
    EXPECT_TRUE(waitFor([&] { return f.prompts("bootout system/" + label.toUtf8()) == 1; }))
        << "the disconnect must stop the daemon it started";
  }
}

// Whatever ends the daemon ends Connected within a check or two, even when launchctl can no
// longer answer (a boot-out from elsewhere erases the record it would read): the process it
// named is gone, or the daemon said it was shutting down. The menu then says whether traffic
// is held: a daemon that lifted its kill switch lets it go direct, one that crashed left its
// firewall in place.
TEST(TunnelDaemon, ADaemonEndedFromOutsideEndsTheSession) {
  struct Case {
    const char* name;
    bool pidNamed;       // launchctl named the daemon's process while it ran
    bool shutdownLines;  // the daemon said it was shutting down and lifted its kill switch
    bool held;           // traffic still held by the kill switch afterwards
  };
  const Case cases[] = {
      {"booted out: record gone, process gone", true, true, false},
      {"crashed with the records out of reach", true, false, true},
      {"shut down, its process never named", false, true, false},
  };
  const QString shutdown = P + "tun: shutting down, restoring DNS and routes…";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonFixture f;
    f.account();
    std::set<qint64> alive = {4242};
    TunnelManager& m = f.make("exit 0", [&](TunnelManager::Deps& d) {
      d.processExists = [&](qint64 pid) { return alive.count(pid) > 0; };
    });
    m.connect();
    ASSERT_TRUE(waitFor([&] { return f.h.clock.pending() == 2; }));
    const std::string label = f.label().toStdString();
    {
      std::lock_guard<std::mutex> lock(f.launchctl.mu);
      f.launchctl.running.insert(label);
      if (c.pidNamed) f.launchctl.pids[label] = 4242;
      else f.launchctl.failing = "exit status 113";
    }
    f.append(P + "tun: kill switch enabled");
    f.append(P + "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via s:8446 (attempt 1)");
    f.h.clock.advance(2000);
    ASSERT_EQ(m.state(), TunnelState::connected());

    {
      std::lock_guard<std::mutex> lock(f.launchctl.mu);
      f.launchctl.failing = "exit status 113";  // "Could not find service"
    }
    if (c.shutdownLines) {
      f.append(shutdown);
      f.append(P + "tun: kill switch disabled");
      f.h.clock.advance(300);
      EXPECT_NE(m.state(), TunnelState::connected()) << "the daemon said it is ending";
    }
    alive.clear();
    f.h.clock.advance(2000);
    EXPECT_EQ(m.state(), TunnelState::failed("Reconnecting in 1s…"))
        << m.logLines().join("\n").toStdString();
    EXPECT_TRUE(m.retrying());
    EXPECT_EQ(m.trafficExposed(), !c.held);
    EXPECT_EQ(m.killSwitchHeld(), c.held);
    EXPECT_EQ(f.prompts("bootout system/ip."), 0) << "gone already: no prompt to boot it out";
  }
}

// A daemon that crashed left root's firewall, and no daemon is left to lift it: a Disconnect
// (in the back-off, or while the next start's password prompt is open) cannot say that traffic
// goes direct. A running daemon's Disconnect boots it out, and its own shut-down lifts the rules.
TEST(TunnelDaemon, ACrashedDaemonsKillSwitchOutlivesTheDisconnect) {
  enum class When { running, backOff, prompt };
  const std::pair<const char*, When> cases[] = {
      {"the daemon runs", When::running},
      {"crashed, in the back-off", When::backOff},
      {"crashed, the next start's prompt open", When::prompt},
  };
  for (const auto& [name, when] : cases) {
    SCOPED_TRACE(name);
    DaemonFixture f;
    f.account();
    std::set<qint64> alive = {4242};
    // The first start is granted; the next one's prompt stays open until it is ended.
    TunnelManager& m =
        f.make("[ \"$(grep -c 'bootstrap system' '" + f.calls + "')\" -lt 2 ] || exec sleep 60",
               [&](TunnelManager::Deps& d) {
                 d.processExists = [&](qint64 pid) { return alive.count(pid) > 0; };
               });
    m.connect();
    ASSERT_TRUE(waitFor([&] { return f.h.clock.pending() == 2; }));
    const std::string label = f.label().toStdString();
    {
      std::lock_guard<std::mutex> lock(f.launchctl.mu);
      f.launchctl.running.insert(label);
      f.launchctl.pids[label] = 4242;
    }
    f.append(P + "tun: kill switch enabled");
    f.append(P + "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via s:8446 (attempt 1)");
    f.h.clock.advance(2000);
    ASSERT_EQ(m.state(), TunnelState::connected());
    ASSERT_TRUE(m.killSwitchHeld());
    EXPECT_FALSE(m.trafficHeld()) << "the tunnel carries the traffic";

    if (when != When::running) {
      {
        std::lock_guard<std::mutex> lock(f.launchctl.mu);
        f.launchctl.failing = "exit status 113";
      }
      alive.clear();  // SIGKILL: no shut-down lines
      f.h.clock.advance(2000);
      ASSERT_EQ(m.state(), TunnelState::failed("Reconnecting in 1s…"));
      ASSERT_TRUE(m.trafficHeld());
    }
    if (when == When::prompt) {
      f.h.clock.advance(1000);
      ASSERT_TRUE(waitFor([&] { return f.prompts("bootstrap system") == 2; }));
      ASSERT_EQ(m.state(), TunnelState::connecting());
    }
    m.disconnect();
    EXPECT_EQ(m.state(), TunnelState::disconnected());
    const bool crashed = when != When::running;
    EXPECT_EQ(m.killSwitchHeld(), crashed);
    EXPECT_EQ(m.trafficHeld(), crashed);
    EXPECT_FALSE(m.trafficExposed());
    if (!crashed) {
      EXPECT_TRUE(
          waitFor([&] { return f.prompts("bootout system/" + QByteArray(label.c_str())) == 1; }));
    }
    if (when == When::prompt) {  // the ended prompt's list goes with it
      EXPECT_TRUE(waitFor([&] {
        return QDir(f.h.dir.path()).entryList({"ip.kelmar.norvanetunnel.tun.*.plist"}).isEmpty();
      }));
    }
  }
}

// The daemon's process, once named, still counts while launchctl cannot answer: it is followed
// until it ends, never taken for gone while it runs.
TEST(TunnelDaemon, ANamedDaemonThatStillRunsIsFollowed) {
  DaemonFixture f;
  f.account();
  TunnelManager& m = f.make("exit 0", [](TunnelManager::Deps& d) {
    d.processExists = [](qint64 pid) { return pid == 4242; };
  });
  m.connect();
  ASSERT_TRUE(waitFor([&] { return f.h.clock.pending() == 2; }));
  const std::string label = f.label().toStdString();
  {
    std::lock_guard<std::mutex> lock(f.launchctl.mu);
    f.launchctl.running.insert(label);
    f.launchctl.pids[label] = 4242;
  }
  f.append(P + "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via s:8446 (attempt 1)");
  f.h.clock.advance(2000);
  {
    std::lock_guard<std::mutex> lock(f.launchctl.mu);
    f.launchctl.failing = "exit status 1";
  }
  for (int i = 0; i < 5; ++i) f.h.clock.advance(2000);
  EXPECT_EQ(m.state(), TunnelState::connected());
  EXPECT_EQ(f.prompts("bootstrap system"), 1) << "no new start";
}

// A client that ends at every start, before it connects: a few starts (each an administrator
// prompt), then the manager stops with the client's last message and waits for the user.
TEST(TunnelDaemon, ACrashLoopStopsAfterAFewStarts) {
  DaemonFixture f;
  f.account();
  TunnelManager& m = f.make("exit 0");
  m.connect();
  for (int start = 1; start <= TunnelManager::kMaxFailedDaemonStarts; ++start) {
    ASSERT_TRUE(waitFor([&] { return f.h.clock.pending() == 2; })) << start;  // installed
    if (start > 1) {
      EXPECT_TRUE(m.trafficHeld()) << "the last client's firewall holds until this one says";
      f.append(P + "tun: kill switch left on by the previous session (pid 7) — releasing it");
      f.h.clock.advance(300);
    }
    EXPECT_TRUE(m.trafficExposed()) << "connecting, and nothing holds the kill switch";
    f.append(P + "tun: kill switch enabled");
    f.h.clock.advance(300);
    EXPECT_TRUE(m.killSwitchHeld());
    EXPECT_FALSE(m.trafficExposed());
    f.append(P + "fatal: boom " + QString::number(start));
    f.h.clock.advance(1700);  // the liveness check finds it gone
    // It ended without lifting its kill switch: root's firewall stays, and nothing leaves.
    EXPECT_TRUE(m.killSwitchHeld()) << "the kill switch outlives a client that did not lift it";
    if (start == TunnelManager::kMaxFailedDaemonStarts) break;
    ASSERT_TRUE(m.state().text().startsWith("Reconnecting in")) << m.state().text().toStdString();
    EXPECT_FALSE(m.trafficExposed()) << "waiting for the next start, held";
    EXPECT_TRUE(m.trafficHeld());
    f.h.clock.advance(f.h.clock.pendingDelays().at(0));
  }
  EXPECT_EQ(m.state(),
            TunnelState::failed(
                "nv-client ended 3 times in a row before it connected. Its last message: "
                "fatal: boom 3"));
  EXPECT_FALSE(m.trafficExposed()) << "no session is supervised any more";
  EXPECT_EQ(f.h.clock.pending(), 0u);
  f.h.clock.advance(600'000);
  EXPECT_EQ(f.prompts("bootstrap system"), TunnelManager::kMaxFailedDaemonStarts);
  EXPECT_EQ(f.prompts("bootout system/ip."), 0) << "a daemon already gone costs no prompt";

  // The user's Connect tries again, with the full number of tries.
  m.connect();
  ASSERT_TRUE(waitFor([&] { return f.h.clock.pending() == 2; }));
  EXPECT_EQ(f.prompts("bootstrap system"), TunnelManager::kMaxFailedDaemonStarts + 1);
  f.h.clock.advance(2000);
  EXPECT_TRUE(m.state().text().startsWith("Reconnecting in")) << m.state().text().toStdString();
  m.disconnect();
}

TEST(TunnelDaemon, AFailedOrCancelledPrompt) {
  DaemonFixture f;
  f.account();
  TunnelManager& m = f.make("echo 'execution error: User canceled. (-128)' >&2; exit 1");
  m.connect();
  ASSERT_TRUE(waitFor([&] { return m.state().is(TunnelState::Kind::failed); }));
  EXPECT_EQ(m.state(), TunnelState::failed("Administrator authorization was cancelled"));
  EXPECT_TRUE(m.logLines().contains("execution error: User canceled. (-128)"));
  EXPECT_FALSE(QFile::exists(f.h.file(f.label() + ".plist")));
  EXPECT_EQ(f.h.clock.pending(), 0u);
}

TEST(TunnelDaemon, DisconnectDuringThePromptStopsIt) {
  DaemonFixture f;
  f.account();
  TunnelManager& m = f.make("exec sleep 30");
  m.connect();
  ASSERT_TRUE(waitFor([&] { return QFile::exists(f.calls); }));
  m.disconnect();
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  ASSERT_TRUE(waitFor([&] { return !QFile::exists(f.h.file(f.label() + ".plist")); }));
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  EXPECT_EQ(f.h.clock.pending(), 0u);
}

// Root runs the daemon's program: one that others than root can change is refused.
TEST(TunnelDaemon, AProgramOthersCanChangeIsNotRunAsRoot) {
  DaemonFixture f;
  f.account();
  f.h.binary = f.h.script("nv-client", "exit 0");
  TunnelManager& m = f.make("exit 0");
  m.connect();
  ASSERT_TRUE(m.state().is(TunnelState::Kind::failed));
  EXPECT_TRUE(m.state().text().startsWith("nv-client cannot be started with administrator rights"))
      << m.state().text().toStdString();
  EXPECT_FALSE(QFile::exists(f.calls));
}

TEST(TunnelDaemon, AdoptsTheNewestRunningDaemon) {
  DaemonFixture f;
  const QString dir = f.h.file("LaunchDaemons");
  QDir().mkpath(dir);
  const QString older = "ip.kelmar.norvanetunnel.tun.OLD",
                newer = "ip.kelmar.norvanetunnel.tun.NEW";
  writeFileForTest(dir + "/" + older + ".plist", "x");
  writeFileForTest(dir + "/" + newer + ".plist", "x");
  QFile(dir + "/" + older + ".plist")
      .setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
  f.launchctl.running = {older.toStdString(), newer.toStdString()};
  writeFileForTest(f.h.file(newer + ".log"),
                   (P + "stats: listening on 127.0.0.1:5555\n" + P +
                    "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via s\n" + P +
                    "tun: kill switch enabled\n" + P +
                    "tun: auth: authentication rejected: device revoked\n")
                       .toUtf8());
  TunnelManager& m = f.make("exit 0");
  m.adoptRunningDaemon();
  ASSERT_TRUE(waitFor([&] { return m.state() != TunnelState::disconnected(); }));
  EXPECT_EQ(m.state(), TunnelState::connected()) << "replay does not act on refusals";
  EXPECT_TRUE(m.killSwitchHeld());
  EXPECT_EQ(m.statsPort(), 5555);
  EXPECT_EQ(m.assignedCIDR(), "10.90.0.2/24");
  EXPECT_TRUE(m.logLines().contains("Picked up the tunnel already running (" + newer +
                                    ") — it was started before this copy of the app"));
  EXPECT_EQ(f.h.clock.pending(), 2u);

  // A running daemon whose log is gone is adopted as connecting.
  DaemonFixture g;
  QDir().mkpath(g.h.file("LaunchDaemons"));
  writeFileForTest(g.h.file("LaunchDaemons/" + older + ".plist"), "x");
  g.launchctl.running = {older.toStdString()};
  TunnelManager& n = g.make("exit 0");
  n.adoptRunningDaemon();
  ASSERT_TRUE(waitFor([&] { return n.state() != TunnelState::disconnected(); }));
  EXPECT_EQ(n.state(), TunnelState::connecting());
  m.disconnect();
  n.disconnect();
}

// Two accounts share the machine: the daemon another account started runs, is newer and its log
// name is known, yet this account's application neither shows it nor may stop it. Only launchd's
// word that the daemon is this account's counts.
TEST(TunnelDaemon, OnlyThisAccountsDaemonIsAdopted) {
  const std::string other = "\towner uid = " + std::to_string(::getuid() + 1) + "\n";
  const std::string own = "\towner uid = " + std::to_string(::getuid()) + "\n";
  struct Case {
    const char* name;
    std::string newerOwner;  // the newer daemon's owner line; the older one is this account's
    bool olderRuns;
    bool adoptsOlder;
  };
  const Case cases[] = {
      {"another account's, alone", other, false, false},
      {"no owner named, alone", "", false, false},
      {"an owner line written into another line", "\tpath = x\towner uid = " +
                                                      std::to_string(::getuid()) + "\n",
       false, false},
      {"another account's, newer than this account's", other, true, true},
  };
  const QString older = "ip.kelmar.norvanetunnel.tun.MINE", newer = "ip.kelmar.norvanetunnel.tun.THEIRS";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonFixture f;
    const QString dir = f.h.file("LaunchDaemons");
    QDir().mkpath(dir);
    writeFileForTest(dir + "/" + older + ".plist", "x");
    writeFileForTest(dir + "/" + newer + ".plist", "x");
    QFile aged(dir + "/" + older + ".plist");  // a file's time is set only while it is open
    ASSERT_TRUE(aged.open(QIODevice::ReadWrite));
    ASSERT_TRUE(aged.setFileTime(QDateTime::currentDateTime().addSecs(-60),
                                 QFileDevice::FileModificationTime));
    aged.close();
    f.launchctl.running = {newer.toStdString()};
    if (c.olderRuns) f.launchctl.running.insert(older.toStdString());
    f.launchctl.owners = {{newer.toStdString(), c.newerOwner}, {older.toStdString(), own}};
    // Its log, where this account's own would be.
    writeFileForTest(f.h.file(newer + ".log"),
                     (P + "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via s\n").toUtf8());
    TunnelManager& m = f.make("exit 0");
    m.adoptRunningDaemon();
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard<std::mutex> lock(f.launchctl.mu);
      return f.launchctl.prints >= 2;  // both labels asked about
    }));
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_TRUE(m.logLines().filter(newer).isEmpty()) << m.logLines().join('\n').toStdString();
    if (c.adoptsOlder) {
      EXPECT_TRUE(m.logLines().contains("Picked up the tunnel already running (" + older +
                                        ") — it was started before this copy of the app"));
      EXPECT_EQ(m.state(), TunnelState::connecting());
    } else {
      EXPECT_EQ(m.state(), TunnelState::disconnected());
      EXPECT_TRUE(m.logLines().filter("Picked up").isEmpty());
    }
    m.toggle();  // this account's Disconnect, or Connect: no stop of the other's daemon
    EXPECT_EQ(f.prompts(("bootout system/" + newer).toUtf8()), 0);
    m.disconnect();
  }
}

// Another account can learn a running daemon's label (its status is public) and plant a log
// under that name wherever it may write: the application reads the log only from its own folder
// and only as its own regular file, never through a link.
TEST(TunnelDaemon, APlantedLogIsNotBelieved) {
  const QString label = "ip.kelmar.norvanetunnel.tun.PLANTED";
  const QByteArray planted = (P + "stats: listening on 127.0.0.1:1\n" + P +
                              "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via s\n" + P +
                              "tun: kill switch enabled\n")
                                 .toUtf8();
  struct Case {
    const char* name;
    bool sharedTemp;  // the shared temporary folder is the one the application was given
    std::function<QString(DaemonFixture&, const QString& shared)> plant;  // the planted file
  };
  const Case cases[] = {
      {"in the shared temporary folder", true,
       [&](DaemonFixture&, const QString& shared) {
         writeFileForTest(shared + "/" + label + ".log", planted);
         return shared + "/" + label + ".log";
       }},
      {"as a link in the application's own folder", false,
       [&](DaemonFixture& f, const QString& shared) {
         writeFileForTest(shared + "/theirs.log", planted);
         EXPECT_TRUE(QFile::link(shared + "/theirs.log", f.h.file(label + ".log")));
         return shared + "/theirs.log";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonFixture f;
    QTemporaryDir shared;
    QDir().mkpath(f.h.file("LaunchDaemons"));
    writeFileForTest(f.h.file("LaunchDaemons/" + label + ".plist"), "x");
    f.launchctl.running = {label.toStdString()};
    const QString plantedAt = c.plant(f, shared.path());
    TunnelManager& m = f.make("exit 0", [&](TunnelManager::Deps& d) {
      if (c.sharedTemp) d.tempDir = shared.path();
    });
    m.adoptRunningDaemon();
    ASSERT_TRUE(waitFor([&] { return m.state() != TunnelState::disconnected(); }));
    EXPECT_EQ(m.state(), TunnelState::connecting());
    EXPECT_FALSE(m.statsPort().has_value());
    EXPECT_FALSE(m.killSwitchHeld());
    // A line appended to the planted file is no refusal of the application's session either.
    QFile more(plantedAt);
    ASSERT_TRUE(more.open(QIODevice::Append));
    more.write((P + "tun: server refused: device revoked\n").toUtf8());
    more.close();
    f.h.clock.advance(300);
    EXPECT_EQ(m.state(), TunnelState::connecting());
    EXPECT_EQ(f.prompts("bootout system/"), 0);
    m.disconnect();
  }
}

// A daemon that may still run keeps its log: a disconnect whose boot-out waits at the password
// prompt (which may be dismissed) or a reconnect that keeps the daemon leaves the log where the
// application, or its next copy, follows the daemon; the next start, which boots every earlier
// daemon out, removes it.
TEST(TunnelDaemon, ADaemonIsNeverLeftRunningWithoutItsLog) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "reconnect keeping the daemon" : "disconnect");
    DaemonFixture f;
    f.account();
    TunnelManager& m = f.make("exit 0");
    m.connect();
    ASSERT_TRUE(waitFor([&] { return f.h.clock.pending() == 2; }));
    const QString label = f.label();
    ASSERT_FALSE(label.isEmpty());
    f.launchctl.running.insert(label.toStdString());
    f.append(P + "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via s:8446 (attempt 1)");
    f.h.clock.advance(300);
    ASSERT_EQ(m.state(), TunnelState::connected());
    m.disconnect(keep);
    EXPECT_TRUE(QFile::exists(f.h.file(label + ".log")));
    m.connect();
    ASSERT_TRUE(waitFor([&] { return f.prompts("bootstrap system") == 2 && f.h.clock.pending() == 2; }));
    EXPECT_FALSE(QFile::exists(f.h.file(label + ".log")))
        << "the earlier daemon's log outlived the start that booted it out";
    EXPECT_EQ(QDir(f.h.dir.path()).entryList({"ip.kelmar.norvanetunnel.tun.*.log"}).size(), 1);
    m.disconnect();
  }
}

}  // namespace
