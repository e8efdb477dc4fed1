// One NorvaneTunnel per user: a later start hands its links to the running one. Every case uses
// its own socket in a temporary folder so that parallel runs do not meet.
#include "app/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "app/testing/QtPrinters.h"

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
// The "running instance" is this test, listening where the program looks (its temporary folder).
TEST(SingleInstanceTest, TheProgramForwardsItsLinkAndEnds) {
  QTemporaryDir tmp, home;
  SingleInstance running(tmp.filePath(QStringLiteral("norvanetunnel-%1").arg(::getuid())));
  ASSERT_TRUE(running.listen());
  QSignalSpy spy(&running, &SingleInstance::received);

  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TMPDIR", tmp.path());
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

}  // namespace
