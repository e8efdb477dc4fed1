// The daemon stand-ins as the application drives them: the property-list reader, and the real
// nv-macemu binary running an administrator script that installs, queries and boots out a
// daemon (root only: the script runs in its own mount namespace).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/macemu/plist.h"
#include "platform/runner.h"

namespace nv::macemu {
namespace {

namespace fs = std::filesystem;

TEST(DaemonList, ReadsTheKeysLaunchdUses) {
  auto d = ParseDaemonList(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>ip.x</string>
	<key>ProgramArguments</key>
	<array>
		<string>/usr/local/bin/nv-client</string>
		<string>-socks</string>
		<string></string>
		<string>a &amp; &lt;b&gt;</string>
	</array>
	<key>EnvironmentVariables</key>
	<dict>
		<key>NV_KEY</key>
		<string>k</string>
	</dict>
	<key>StandardOutPath</key>
	<string>/tmp/l.log</string>
	<key>RunAtLoad</key>
	<true/>
	<key>KeepAlive</key>
	<false/>
</dict>
</plist>)");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->label, "ip.x");
  // The empty third argument must stay an element of its own, or the ones after it would move up;
  // the entities of the fourth are decoded, "a &amp; &lt;b&gt;" giving "a & <b>".
  EXPECT_EQ(d->program_arguments,
            (std::vector<std::string>{"/usr/local/bin/nv-client", "-socks", "", "a & <b>"}));
  EXPECT_EQ(d->environment.at("NV_KEY"), "k");
  EXPECT_EQ(d->stdout_path, "/tmp/l.log");
  EXPECT_TRUE(d->run_at_load);
  EXPECT_FALSE(d->keep_alive);

  // Refused in turn: empty text, a root that is not a dictionary, a list without program
  // arguments, one without a label, and one whose dictionary is never closed.
  for (const char* bad : {"", "<plist><array/></plist>",
                          "<plist><dict><key>Label</key><string>x</string></dict></plist>",
                          "<plist><dict><key>ProgramArguments</key><array><string>p</string>"
                          "</array></dict></plist>",
                          "<plist><dict><key>Label</key><string>x</string>"}) {
    EXPECT_FALSE(ParseDaemonList(bad).ok()) << bad;
  }
}

// What one run of the program gave: its exit status, and its output with the error text in it,
// which the tests compare as well.
struct Run {
  int rc;
  std::string out;
};

Run Macemu(const std::vector<std::string>& args, const std::string& state) {
  platform::ExecOptions o;
  o.map_macos_tools = false;
  platform::ExecRunner r(o);
  platform::Command c;
  c.name = NV_MACEMU_PATH;
  c.args = args;
  ::setenv("NV_MACEMU_STATE_DIR", state.c_str(), 1);
  auto res = r.Run(c);
  int rc = 0;
  // The exit status is taken from the last word of the runner's error, so a message ending in
  // "status 113" gives 113. Without a space, rfind gives npos, and npos + 1 wraps to 0, which
  // takes the whole message.
  if (res.err) rc = std::atoi(res.err.Message().substr(res.err.Message().rfind(' ') + 1).c_str());
  return {rc, res.output};
}

// The same as an account that is not root (nobody), with the program copied to where it may run
// it from; status -1 when it cannot be run that way.
Run MacemuAsNobody(const std::vector<std::string>& args, const std::string& state,
                   const fs::path& bin) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) return {-1, "no setpriv"};
  std::error_code ec;
  fs::create_directories(bin, ec);
  // The other account needs read and search rights on the folder to reach the copy in it.
  fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec, ec);
  // Overwriting is needed because a test calls this several times with the same folder.
  fs::copy_file(NV_MACEMU_PATH, bin / "nv-macemu", fs::copy_options::overwrite_existing, ec);
  if (ec) return {-1, ec.message()};
  // Changing the user and group ids alone would leave root's supplementary groups in place;
  // --clear-groups drops them, so the program runs with the rights of 65534 only.
  std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                  (bin / "nv-macemu").string()};
  all.insert(all.end(), args.begin(), args.end());
  platform::ExecOptions o;
  o.map_macos_tools = false;
  platform::ExecRunner r(o);
  platform::Command c;
  c.name = "/usr/bin/setpriv";
  c.args = all;
  ::setenv("NV_MACEMU_STATE_DIR", state.c_str(), 1);
  auto res = r.Run(c);
  int rc = 0;
  if (res.err) rc = std::atoi(res.err.Message().substr(res.err.Message().rfind(' ') + 1).c_str());
  return {rc, res.output};
}

// A file that does not exist reads as empty, so the polling loops below can start before the
// daemon has made its log.
std::string Read(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Launchd, AdministratorScriptInstallsRunsAndBootsOutADaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The process id keeps test runs at the same time apart; what an earlier run with the same id
  // left behind is removed first.
  fs::path dir = fs::temp_directory_path() / ("macemu-launchd-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "LaunchDaemons");
  const std::string state = (dir / "state").string(), log = (dir / "d.log").string();
  const std::string label = "ip.kelmar.norvanetunnel.tun.T1";
  const std::string tmp = (dir / "t.plist").string();
  const std::string installed = (dir / "LaunchDaemons" / (label + ".plist")).string();
  // The shell prints one line and then becomes sleep by exec, so the recorded process id stays
  // that of the living daemon. NV_KEY reaches it only through the list, which makes "up s3cret" in
  // the log the proof that the environment was passed, and "s3cret" the word to search the records
  // for later. The unnamed stream is closed at the end of the statement, so the list is complete
  // before the script copies it.
  std::ofstream(tmp) << "<plist version=\"1.0\"><dict><key>Label</key><string>" << label
                     << "</string><key>ProgramArguments</key><array><string>/bin/sh</string>"
                        "<string>-c</string><string>echo \"up $NV_KEY\"; exec sleep 60</string>"
                        "</array><key>EnvironmentVariables</key><dict><key>NV_KEY</key>"
                        "<string>s3cret</string></dict><key>StandardOutPath</key><string>"
                     << log << "</string><key>StandardErrorPath</key><string>" << log
                     << "</string><key>RunAtLoad</key><true/><key>KeepAlive</key><false/>"
                        "</dict></plist>";
  // The application's start-up script, as it sends it (with a private daemon folder).
  const std::string script =
      "for p in " + (dir / "LaunchDaemons").string() +
      "/ip.kelmar.norvanetunnel.tun.*.plist; do [ -e \\\"$p\\\" ] || continue; "
      "l=$(/usr/bin/basename \\\"$p\\\" .plist); /bin/launchctl bootout system/\\\"$l\\\" "
      "2>/dev/null; /bin/rm -f \\\"$p\\\"; done; /bin/cp '" +
      tmp + "' '" + installed + "' && /usr/sbin/chown root:wheel '" + installed +
      "' && /bin/chmod 600 '" + installed + "' && /bin/launchctl bootstrap system '" + installed +
      "' || { /bin/rm -f '" + installed + "'; exit 1; }";
  // On this first run the folder is empty: the pattern stays unexpanded, the -e test fails and the
  // loop does nothing. The copy gets its owner and mode before bootstrap, which refuses a list
  // that is not root's or that others may write to. The escaped quotes in the script are for the
  // AppleScript string around it; the shell sees plain ones.
  auto start = Macemu(
      {"osascript", "-e", "do shell script \"" + script + "\" with administrator privileges"},
      state);
  ASSERT_EQ(start.rc, 0) << start.out;
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  // Nobody but root may read the installed list, as it holds the key in plain text.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  // The script names the group wheel, which must come out as group id 0.
  EXPECT_EQ(st.st_gid, 0u);
  auto print = Macemu({"launchctl", "print", "system/" + label}, state);
  EXPECT_EQ(print.rc, 0);
  // A stopped daemon prints "state = not running", which does not contain this text, so the search
  // tells the two apart.
  EXPECT_NE(print.out.find("state = running"), std::string::npos) << print.out;

  // Every account may read a system daemon's status, as the application of an ordinary user
  // must; the records hold nothing of the list's secrets, and only root changes them.
  auto byUser = MacemuAsNobody({"launchctl", "print", "system/" + label}, state, dir / "bin");
  // Works without root because print takes no lock and the records are saved with mode 0644 in a
  // folder of mode 0755.
  EXPECT_EQ(byUser.rc, 0) << byUser.out;
  EXPECT_NE(byUser.out.find("state = running"), std::string::npos) << byUser.out;
  // 113 means the records were read and have no such label; records that could not be read would
  // give 1.
  EXPECT_EQ(MacemuAsNobody({"launchctl", "print", "system/other"}, state, dir / "bin").rc, 113);
  // Bootout first checks that the records folder belongs to the user it runs as, and here it is
  // root's. The print that follows shows that the daemon really survived, beyond the failing exit
  // status.
  EXPECT_NE(MacemuAsNobody({"launchctl", "bootout", "system/" + label}, state, dir / "bin").rc, 0);
  EXPECT_NE(Macemu({"launchctl", "print", "system/" + label}, state).out.find("state = running"),
            std::string::npos)
      << "another account booted the daemon out";
  // Without this flag the loop would also pass if it met no records file at all.
  bool sawRecords = false;
  for (const auto& e : fs::recursive_directory_iterator(state + "-launchd")) {
    if (!e.is_regular_file()) continue;
    if (e.path().filename() == "launchd.json") sawRecords = true;
    // Files that others cannot read are passed over, such as the lock file, which is made with
    // mode 0600.
    if (::stat(e.path().c_str(), &st) != 0 || !(st.st_mode & S_IROTH)) continue;
    EXPECT_EQ(Read(e.path()).find("s3cret"), std::string::npos)
        << e.path() << " is readable by every account and holds the list's secret";
  }
  EXPECT_TRUE(sawRecords);
  ASSERT_EQ(::lstat((state + "-launchd").c_str(), &st), 0);
  // Exact whatever the umask, as LockedJSON sets the folder's mode with chmod after it exists.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);

  // A second start of the same script boots the first daemon out before it installs anew.
  auto again = Macemu(
      {"osascript", "-e", "do shell script \"" + script + "\" with administrator privileges"},
      state);
  // This time the loop finds the installed list and boots its label out. Had the first daemon been
  // left alive, bootstrap would have ended with 37, as the label is the same.
  ASSERT_EQ(again.rc, 0) << again.out;
  EXPECT_NE(Macemu({"launchctl", "print", "system/" + label}, state).out.find("state = running"),
            std::string::npos);

  // Each daemon writes its line once it runs.
  for (int i = 0; i < 3000 && Read(log) != "up s3cret\nup s3cret\n"; i++) ::usleep(10'000);
  // The wait above lasts up to 3000 sleeps of 10 ms, about 30 s, well within the daemon's 60 s of
  // sleep. It comes before the bootout, which could otherwise end the second daemon before it has
  // written its line.
  auto out = Macemu({"osascript", "-e",
                     "do shell script \"launchctl bootout system/" + label +
                         " 2>/dev/null; rm -f '" + installed + "'\" with administrator privileges"},
                    state);
  EXPECT_EQ(out.rc, 0) << out.out;
  EXPECT_FALSE(fs::exists(installed));
  // Bootout erases the record, so the label is unknown afterwards (113) and not merely shown as
  // not running.
  EXPECT_EQ(Macemu({"launchctl", "print", "system/" + label}, state).rc, 113);
  // Two lines, one for each start: the second daemon appended to the log and did not truncate it.
  EXPECT_EQ(Read(log), "up s3cret\nup s3cret\n");

  // A list launchd refuses: the failed script leaves no installed copy of it (it holds secrets).
  std::ofstream(tmp) << "<plist><dict><key>Label</key><string>x</string></dict></plist>";
  // The list has no ProgramArguments, so bootstrap ends with 5 and the script goes to its ||
  // branch, which removes the copy and exits with 1.
  auto refused = Macemu(
      {"osascript", "-e", "do shell script \"" + script + "\" with administrator privileges"},
      state);
  EXPECT_EQ(refused.rc, 1);
  EXPECT_NE(refused.out.find("Bootstrap failed: 5: Input/output error"), std::string::npos)
      << refused.out;
  EXPECT_FALSE(fs::exists(installed));

  // The script's own status appears only in the brackets of the message, with its error output as
  // the text: exit 3 after "broken" gives "broken (3)", while osascript itself ends with 1.
  auto failed =
      Macemu({"osascript", "-e",
              "do shell script \"echo broken >&2; exit 3\" with administrator privileges"},
             state);
  EXPECT_EQ(failed.rc, 1);
  EXPECT_EQ(failed.out, "0:0: execution error: broken (3)\n");
  EXPECT_EQ(Macemu({"osascript", "-e", "display dialog \"hi\""}, state).rc, 1);
  fs::remove_all(dir);
}

// A stand-in for the desktop's password prompt that another user (nobody) can run.
void writePkexec(const fs::path& dir, const std::string& body) {
  {
    // The stream is closed when the statement ends; Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream(dir / "pkexec") << "#!/bin/sh\n" << body << "\n";
  }
  fs::permissions(dir / "pkexec", fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
}

// A user who is not root gets the desktop's password prompt (pkexec); what the prompt ends with
// comes back in osascript's codes, which the application turns into its messages.
TEST(Osascript, PasswordPromptOutcomesKeepOsascriptsCodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (to run as another user)";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  fs::path dir = fs::temp_directory_path() / ("macemu-pkexec-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The prompt is looked up and run as 65534, which needs search rights on this folder.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // Pairs an ending of the prompt with the exact text osascript must give. Status 126 becomes
  // -128, a cancelled prompt. Status 127 is not enough to choose a code: with "Not authorized" it
  // becomes -60005, and with no authentication agent -60008 with the prompt's own message kept.
  // Status 1 comes from the applet that already ran as root, so its line passes through without a
  // second prefix.
  struct Case {
    const char* pkexec;  // what the fake prompt writes and how it ends
    std::string out;
  } cases[] = {
      {"echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       "0:0: execution error: User canceled. (-128)\n"},
      {"printf 'Error executing command as another user: Not authorized\\n\\nThis incident has "
       "been reported.\\n' >&2; exit 127",
       "0:0: execution error: The administrator user name or password was incorrect. (-60005)\n"},
      {"echo 'Error executing command as another user: No authentication agent found.' >&2; "
       "exit 127",
       "0:0: execution error: Error executing command as another user: No authentication agent "
       "found. (-60008)\n"},
      // The applet ran as root and reports the script's failure itself.
      {"echo '0:0: execution error: broken (3)' >&2; exit 1", "0:0: execution error: broken (3)\n"},
  };
  for (const auto& c : cases) {
    // Each round overwrites the same pkexec, so the folder and the command stay the same for every
    // case.
    writePkexec(dir, c.pkexec);
    platform::ExecOptions o;
    o.map_macos_tools = false;
    platform::ExecRunner r(o);
    platform::Command cmd;
    cmd.name = "/bin/sh";
    // The word "sh" fills $0, so $1 is the folder of the fake prompt and $2 the program. With that
    // folder first in PATH, the fake pkexec is found before a real one. Error output is merged
    // into standard output for the comparison below.
    cmd.args = {"-c",
                "PATH=\"$1\":/usr/bin:/bin exec setpriv --reuid=65534 --regid=65534 --clear-groups "
                "\"$2\" osascript -e 'do shell script \"true\" with administrator privileges' 2>&1",
                "sh", dir.string(), NV_MACEMU_PATH};
    auto res = r.Run(cmd);
    EXPECT_TRUE(res.err) << c.pkexec;
    EXPECT_EQ(res.output, c.out) << c.pkexec;
  }
  fs::remove_all(dir);
}

// The application ends a pending prompt by ending osascript (a disconnect during the prompt):
// the prompt goes with it.
TEST(Osascript, EndingItEndsThePasswordPrompt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (to run as another user)";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  fs::path dir = fs::temp_directory_path() / ("macemu-prompt-" + std::to_string(::getpid()));
  fs::create_directories(dir / "out");
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // The fake prompt runs as 65534 and writes its process id here, which the parent folder's mode
  // does not let it do.
  fs::permissions(dir / "out", fs::perms::all);
  // As exec keeps the process id, the number written is that of the sleep that stands for the open
  // prompt.
  writePkexec(dir, "echo $$ >\"" + (dir / "out" / "pid").string() + "\"\nexec sleep 60");
  platform::ExecOptions o;
  o.map_macos_tools = false;
  platform::ExecRunner r(o);
  platform::Command cmd;
  cmd.name = "/bin/sh";
  // First waits about 20 s (400 steps of 0.05 s) for a non-empty pid file, as ending osascript
  // before the prompt is up would prove nothing; exit 2 means it never came. setpriv turns into
  // the program by exec, so $app is osascript itself. After TERM the prompt has about 5 s (100
  // steps) to disappear; one that is still there is killed, so that it does not outlive the test,
  // and the script ends with 1.
  cmd.args = {"-c", R"(PATH="$1":/usr/bin:/bin setpriv --reuid=65534 --regid=65534 --clear-groups \
      "$2" osascript -e 'do shell script "true" with administrator privileges' &
    app=$!
    i=0; while [ ! -s "$1/out/pid" ]; do i=$((i+1)); [ $i -lt 400 ] || exit 2; sleep 0.05; done
    kill -TERM $app; wait $app
    prompt=$(cat "$1/out/pid")
    i=0; while kill -0 "$prompt" 2>/dev/null; do
      i=$((i+1)); [ $i -lt 100 ] || { kill -9 "$prompt"; exit 1; }; sleep 0.05
    done)",
              "sh", dir.string(), NV_MACEMU_PATH};
  auto res = r.Run(cmd);
  EXPECT_FALSE(res.err) << res.err.Message() << " " << res.output;
  fs::remove_all(dir);
}

// The daemon's log path comes from a list the user's application wrote and usually lies in
// /tmp: root appends to it only where no other account could have steered it, and refuses the
// start with the reason otherwise. A root-only file behind a link or a second name stays as it
// was.
TEST(Launchd, LogPathIsOpenedOnlyWhereNoOtherAccountCouldSteerIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::path dir = fs::temp_directory_path() / ("macemu-daemonlog-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The shared folder imitates /tmp with mode 01777, and the own one is root's with 0755. The
  // modes are set by chmod because the umask cuts those that create_directories gives.
  const fs::path secret = dir / "secret", shared = dir / "shared", own = dir / "own";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  fs::create_directories(own);
  ::chmod(own.c_str(), 0755);
  std::ofstream(secret) << "root only\n";
  ::chmod(secret.c_str(), 0600);
  // An ASSERT works only in a function that returns nothing, as this lambda does; when it fails it
  // leaves the lambda, not the test.
  auto nobody = [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); };
  // One log path and what bootstrap must make of it. A null reason means the daemon starts and the
  // log must end up equal to the wanted text; otherwise the reason must appear in the refusal.
  struct Case {
    const char* name;
    std::function<fs::path()> setup;  // the log path
    const char* why;                  // nullptr: accepted
    const char* want = "";            // the log afterwards, when accepted
    const char* requester = nullptr;  // SUDO_UID: the account that asked
  };
  // The setups run one by one in the loop below, not while this table is built. With no requester
  // named, the request counts as that of the account running the test, root.
  const Case cases[] = {
      {"a link to a root-only file in root's folder",
       [&] {
         // The folder passes its checks, so it is the link itself that has to be noticed.
         fs::create_symlink(secret, own / "a.log");
         return own / "a.log";
       },
       "is a symbolic link"},
      {"a link in a shared sticky folder",
       [&] {
         fs::create_symlink(secret, shared / "b.log");
         return shared / "b.log";
       },
       "is a symbolic link"},
      {"a second name of a root-only file",
       [&] {
         // A hard link shares the file's owner, root, so the owner check alone would accept it;
         // only the number of names gives it away.
         fs::create_hard_link(secret, shared / "c.log");
         return shared / "c.log";
       },
       "has other names (hard links)"},
      {"another account's file in a shared folder",
       [&] {
         // The stream only creates the empty file; the chown then makes it another account's.
         std::ofstream(shared / "d.log");
         nobody(shared / "d.log");
         return shared / "d.log";
       },
       "belongs to another account"},
      {"a pipe",
       [&] {
         ::mkfifo((shared / "e.log").c_str(), 0644);
         // Opening a pipe for writing normally blocks until a reader comes, so this case must end
         // in a refusal and not in a hang.
         return shared / "e.log";
       },
       "not a regular file"},
      {"another account's folder",
       [&] {
         // The folder is refused before the file is looked at, so f.log need not exist.
         fs::create_directories(dir / "theirs");
         nobody(dir / "theirs");
         return dir / "theirs" / "f.log";
       },
       "its folder belongs to another account"},
      {"a shared folder that is not sticky",
       [&] {
         // Root owns the folder, so the owner check passes, but without the sticky bit any account
         // could rename or remove the files in it.
         fs::create_directories(dir / "open");
         ::chmod((dir / "open").c_str(), 0777);
         return dir / "open" / "g.log";
       },
       "its folder is writable by other accounts"},
      {"a new file in a shared sticky folder", [&] { return shared / "h.log"; }, nullptr, "up\n"},
      {"root's own earlier log",
       [&] {
         // The earlier line must survive, which shows that the log is opened for appending.
         std::ofstream(own / "i.log") << "before\n";
         return own / "i.log";
       },
       nullptr, "before\nup\n"},
      // The application makes its session's log itself before it asks for the password.
      {"the requesting account's own log in a shared folder",
       [&] {
         // The same file as in the d.log case, refused there and accepted here: the difference is
         // that its owner, 65534, is now the account that asks.
         std::ofstream(shared / "j.log");
         nobody(shared / "j.log");
         return shared / "j.log";
       },
       nullptr, "up\n", "65534"},
      {"a log in the requesting account's own folder",
       [&] {
         // The folder's owner is the requester this time, unlike in the f.log case, so the daemon
         // may create its log there.
         fs::create_directories(dir / "mine");
         nobody(dir / "mine");
         return dir / "mine" / "k.log";
       },
       nullptr, "up\n", "65534"},
      {"a third account's file, whoever asks",
       [&] {
         std::ofstream(shared / "l.log");
         // 65533 is neither root nor the requester 65534. The check is an EXPECT because this
         // lambda returns a path, where an ASSERT would not compile.
         EXPECT_EQ(::chown((shared / "l.log").c_str(), 65533, 65533), 0);
         return shared / "l.log";
       },
       "belongs to another account", "", "65534"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = c.setup();
    // A label for each case keeps the records apart, as all cases share one state folder and a
    // label whose daemon still runs would be refused with 37.
    const std::string label = "ip.kelmar.norvanetunnel.tun.L" + std::to_string(++n);
    const fs::path list = dir / (label + ".plist");
    // Both outputs name the same path, so the log is opened once and one refusal is printed, as
    // the exact comparison below expects.
    std::ofstream(list) << "<plist version=\"1.0\"><dict><key>Label</key><string>" << label
                        << "</string><key>ProgramArguments</key><array><string>/bin/sh</string>"
                           "<string>-c</string><string>echo up</string></array>"
                           "<key>StandardOutPath</key><string>"
                        << log.string() << "</string><key>StandardErrorPath</key><string>"
                        << log.string() << "</string></dict></plist>";
    // Set for this one run and removed right after it, or the next case would be asked for by
    // 65534 too.
    if (c.requester) ::setenv("SUDO_UID", c.requester, 1);
    auto r = Macemu({"launchctl", "bootstrap", "system", list.string()}, (dir / "state").string());
    ::unsetenv("SUDO_UID");
    if (c.why) {
      EXPECT_EQ(r.rc, 5);
      // The whole output is compared, so the reason must come first, followed by launchd's own
      // line.
      EXPECT_EQ(r.out, "launchctl: log path " + log.string() + ": " + c.why +
                           " (refused)\nBootstrap failed: 5: Input/output error\n");
    } else {
      EXPECT_EQ(r.rc, 0) << r.out;
      const std::string want = c.want;
      // Bootstrap returns as soon as it knows the daemon's process id, which can be before the
      // line is written.
      for (int i = 0; i < 3000 && Read(log) != want; i++) ::usleep(10'000);  // the daemon's line
      EXPECT_EQ(Read(log), want);
      // The daemon ends after its echo, so there is usually no process left to stop; the call
      // removes its record.
      Macemu({"launchctl", "bootout", "system/" + label}, (dir / "state").string());
    }
    // Checked after each case, accepted or refused, since a write through a link would change this
    // file.
    EXPECT_EQ(Read(secret), "root only\n");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nv::macemu
