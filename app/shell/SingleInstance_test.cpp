// One NorvaneTunnel per user: a later start hands its links to the running one. Every case uses
// its own socket in a temporary folder so that parallel runs do not meet.
#include "app/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"

namespace {

// forward() blocks until the listener answers, and the listener answers from the event loop, so
// the sender runs on its own thread while the test spins the loop.
bool forwardFromThread(const QString& name, const QStringList& args, QSignalSpy* spy) {
  bool ok = false;
  std::thread t([&] { ok = SingleInstance(name).forward(args, 20000); });
  if (spy) spy->wait(20000);
  t.join();
  return ok;
}

TEST(SingleInstanceTest, ASecondStartHandsItsArgumentsToTheFirst) {
  QTemporaryDir dir;
  const QString name = dir.filePath("instance");
  SingleInstance first(name);
  ASSERT_TRUE(first.listen());
  EXPECT_FALSE(SingleInstance(name).listen()) << "the name is held by the running instance";

  QSignalSpy spy(&first, &SingleInstance::received);
  const QList<QStringList> messages = {
      {"norvanetunnel://join?server=vpn.example:8445&token=A&token=B"},
      {},  // a plain second start: the running one is told, and nothing else happens
      {"norvanetunnel://join?network=n%201", "line one\nline two", "Сеть — №1"},
  };
  for (const QStringList& args : messages) {
    spy.clear();
    EXPECT_TRUE(forwardFromThread(name, args, &spy)) << qPrintable(args.join(QLatin1Char('|')));
    ASSERT_EQ(spy.size(), 1) << qPrintable(args.join(QLatin1Char('|')));
    EXPECT_EQ(spy.at(0).at(0).toStringList(), args);
  }
}

TEST(SingleInstanceTest, NoneRunningOrALeftOverSocket) {
  QTemporaryDir dir;
  const QString name = dir.filePath("instance");
  EXPECT_FALSE(SingleInstance(name).forward({"norvanetunnel://join?x=1"}, 2000));

  // A crashed instance leaves its socket file behind: nobody answers on it, so the next start
  // takes the name over instead of refusing to run.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(name);
    ASSERT_LT(size_t(path.size()), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.constData(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listened, never unlinked: what a crash leaves
  }
  ASSERT_TRUE(QFile::exists(name));
  SingleInstance next(name);
  EXPECT_TRUE(next.listen());
  QSignalSpy spy(&next, &SingleInstance::received);
  EXPECT_TRUE(forwardFromThread(name, {"norvanetunnel://join?y=2"}, &spy));
  EXPECT_EQ(spy.size(), 1);
}

// The real program, started with a link while an instance runs, forwards it and ends at once.
// The "running instance" is this test, listening where the program looks (its runtime folder).
TEST(SingleInstanceTest, TheProgramForwardsItsLinkAndEnds) {
  QTemporaryDir runtime, home;
  SingleInstance running(SingleInstance::nameIn(runtime.path()));
  ASSERT_TRUE(running.listen());
  QSignalSpy spy(&running, &SingleInstance::received);

  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", runtime.path());
  env.insert("HOME", home.path());
  env.insert("NV_APP_HOME", home.path());
  env.insert("QT_QPA_PLATFORM", "offscreen");
  p.setProcessEnvironment(env);
  const QString link = QStringLiteral("norvanetunnel://join?server=vpn.example:8445&token=T");
  p.start(QStringLiteral(NV_APP_BINARY), {link, QStringLiteral("--not-a-link")});
  ASSERT_TRUE(p.waitForStarted(20000));
  ASSERT_TRUE(spy.wait(30000)) << "the program did not hand its link over";
  EXPECT_EQ(spy.at(0).at(0).toStringList(), QStringList{link}) << "only links are handed over";
  ASSERT_TRUE(p.waitForFinished(30000)) << "the second start kept running";
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0);
}

constexpr int kOtherUid = 54321;  // a second local account: no such user needs to exist

// A listener of another account, at `path`: answers "ok" to everything and appends what it got
// to `record`. It runs until the returned process is ended.
std::unique_ptr<QProcess> otherAccountListener(const QString& path, const QString& record) {
  auto p = std::make_unique<QProcess>();
  p->setProgram("setpriv");
  p->setArguments({QStringLiteral("--reuid=%1").arg(kOtherUid), QStringLiteral("--regid=%1").arg(kOtherUid),
                   "--clear-groups", "/usr/bin/python3", "-c",
                   "import os, socket, sys\n"
                   "s = socket.socket(socket.AF_UNIX)\n"
                   "s.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o777); s.listen(8)\n"
                   "print('ready', flush=True)\n"
                   "while True:\n"
                   "    c, _ = s.accept(); data = b''\n"
                   "    while not data.endswith(b'\\n\\n'):\n"
                   "        d = c.recv(4096)\n"
                   "        if not d: break\n"
                   "        data += d\n"
                   "    open(sys.argv[2], 'ab').write(data); c.sendall(b'ok\\n'); c.close()\n",
                   path, record});
  p->start();
  if (!p->waitForReadyRead(20000)) return nullptr;
  return p;
}

// Another account's socket never receives a link; a connection from another account is not
// taken.
TEST(SingleInstanceTest, TheOtherEndMustBeThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  QTemporaryDir shared;
  ASSERT_EQ(::chmod(QFile::encodeName(shared.path()), 01777), 0);
  const QString record = shared.filePath("received");
  writeFileForTest(record, "");
  ASSERT_EQ(::chown(QFile::encodeName(record), kOtherUid, kOtherUid), 0);
  auto squatter = otherAccountListener(shared.filePath("theirs"), record);
  ASSERT_TRUE(squatter);
  EXPECT_FALSE(SingleInstance(shared.filePath("theirs")).forward({"norvanetunnel://join?token=T"}));
  EXPECT_TRUE(readAll(record).isEmpty()) << "another account received the link";

  // Ours, made reachable to all as a weaker folder would leave it: the other account's message
  // is dropped unanswered.
  SingleInstance ours(shared.filePath("ours"));
  ASSERT_TRUE(ours.listen());
  ASSERT_EQ(::chmod(QFile::encodeName(shared.filePath("ours")), 0777), 0);
  QSignalSpy spy(&ours, &SingleInstance::received);
  QProcess client;
  client.start("setpriv", {QStringLiteral("--reuid=%1").arg(kOtherUid), QStringLiteral("--regid=%1").arg(kOtherUid),
                           "--clear-groups", "/usr/bin/python3", "-c",
                           "import socket, sys\n"
                           "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                           "s.sendall(b'norvanetunnel://join?x=1\\n\\n')\n"
                           "try:\n    print(s.recv(16))\n"
                           "except ConnectionResetError:\n    print(b'')\n",
                           shared.filePath("ours")});
  ASSERT_TRUE(client.waitForStarted(20000));
  while (client.state() != QProcess::NotRunning) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(client.readAllStandardOutput().trimmed(), "b''")
      << "the other account got an answer: " << client.readAllStandardError().toStdString();
  EXPECT_EQ(spy.size(), 0);
  squatter->kill();
  squatter->waitForFinished();
}

// No runtime folder: the old fixed names in the shared temporary folder belong to another
// account (its socket answering, its lock). The program neither hands its link there nor lets
// them keep it from starting: it listens in its own private folder.
TEST(SingleInstanceTest, SquattedSharedNamesNeitherCatchLinksNorStopTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  QTemporaryDir shared, home;
  ASSERT_EQ(::chmod(QFile::encodeName(shared.path()), 01777), 0);
  const QString fixed = shared.filePath(QStringLiteral("norvanetunnel-%1").arg(::getuid()));
  const QString record = shared.filePath("received");
  writeFileForTest(record, "");
  writeFileForTest(fixed + ".lock", "1\nNorvaneTunnel\nsomewhere\n");
  for (const QString& f : {record, fixed + ".lock"})
    ASSERT_EQ(::chown(QFile::encodeName(f), kOtherUid, kOtherUid), 0);
  auto squatter = otherAccountListener(fixed, record);
  ASSERT_TRUE(squatter);

  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("XDG_RUNTIME_DIR");
  env.insert("TMPDIR", shared.path());
  env.insert("HOME", home.path());
  env.insert("NV_APP_HOME", home.path());
  env.insert("QT_QPA_PLATFORM", "offscreen");
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(NV_APP_BINARY), {QStringLiteral("norvanetunnel://join?token=T")});
  ASSERT_TRUE(p.waitForStarted(20000));
  const QString own = SingleInstance::nameIn(home.filePath("support/run"));
  QDeadlineTimer deadline(30000);
  while (!QFile::exists(own) && p.state() == QProcess::Running && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_TRUE(readAll(record).isEmpty()) << "another account received the link";
  ASSERT_EQ(p.state(), QProcess::Running) << "the program ended: " << p.readAllStandardError().toStdString();
  ASSERT_TRUE(QFile::exists(own));
  // A later start of this user reaches it there (the program answers from its own loop).
  EXPECT_TRUE(SingleInstance(own).forward({}, 20000));
  p.terminate();
  if (!p.waitForFinished(20000)) p.kill();
  squatter->kill();
  squatter->waitForFinished();
}

}  // namespace
