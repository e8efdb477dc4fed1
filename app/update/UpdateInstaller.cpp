/*
 * Downloads an update, checks it, exchanges it with the installed application folder and restarts
 * from there. install() keeps a fixed order: download, hash, unpack, bundleProblem(), signature,
 * exchange. The installed folder is untouched until the exchange, and the first failure ends the
 * work with a Failure that names the step. run() starts both outside tools. Requests, command
 * lines and quitting come through Env, so a caller can replace them. relaunch() is a separate call
 * for after a successful install().
 */
#include "app/update/UpdateInstaller.h"

#include <fcntl.h>
#include <qcoro/qcorosignal.h>
#include <stdio.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "app/bootstrap/SharedSession.h"
#include "app/core/L.h"
#include "app/update/AppBundle.h"
#include "platform/runner.h"

namespace {

using Failure = UpdateInstaller::Failure;

// Hashing reads 1 MiB at a time, so even a huge archive takes little memory.
constexpr qint64 kChunk = 1 << 20;
// Archives are far below this; a bigger answer is not an update.
constexpr qint64 kMaxArchive = qint64(4) << 30;

// For failures told by a reason; the two hashes stay empty. A checksum failure is the opposite and
// is built directly in install().
Failure fail(Failure::Kind kind, QString reason) { return {kind, std::move(reason), {}, {}}; }

}  // namespace

// False when the archive itself failed a check; true when the download, the unpacking or the
// replacing went wrong.
bool Failure::offersManualDownload() const {
  return kind != checksum && kind != wrongBundle && kind != signature;
}

QString Failure::description() const {
  switch (kind) {
    case download:
      return L("Download failed: %@", reason);
    case checksum:
      return L("The download is damaged (sha256 %1$@, expected %2$@). Nothing was changed.",
               got.left(12), expected.left(12));
    case unpack:
      return L("Could not unpack the update: %@", reason);
    case wrongBundle:
      return L("The download is not this app's update: %@", reason);
    case signature:
      return L("The update's code signature is broken: %@", reason);
    case replace:
      return L("Could not replace the app: %@", reason);
  }
  return reason;
}

UpdateInstaller::Env UpdateInstaller::defaultEnv() {
  Env e;
  e.bundlePath = AppBundle::mainBundlePath();
  e.bundleID = AppBundle::ownIdentifier();
  e.http = [](HttpRequest req, HttpOptions opts) -> QCoro::Task<HttpResult> {
    co_return co_await httpExchange(sharedSession(), std::move(req), std::move(opts));
  };
  e.resolve = [](const QString& program, const QStringList& args) {
    // Resolve() decides the command line that is really started, so its result and not the given
    // program is what run() and relaunch() execute.
    nv::platform::Command cmd{program.toStdString(), {}, {}, {}, {}};
    for (const QString& a : args) cmd.args.push_back(a.toStdString());
    QStringList argv;
    for (const std::string& a : nv::platform::ExecRunner().Resolve(cmd))
      argv.append(QString::fromStdString(a));
    return argv;
  };
  e.pid = QCoreApplication::applicationPid();
  e.terminate = [] { QCoreApplication::quit(); };
  return e;
}

Outcome<QString, Failure> UpdateInstaller::sha256Hex(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return fail(Failure::download, "cannot read the download");
  QCryptographicHash h(QCryptographicHash::Sha256);
  for (;;) {
    QByteArray chunk = f.read(kChunk);
    if (chunk.isEmpty()) break;  // the end, or a read error, which ends it the same way
    h.addData(chunk);
  }
  // toHex() writes lower-case digits, which is why install() lowers the expected hash before
  // comparing.
  return QString::fromLatin1(h.result().toHex());
}

// Returns why the unpacked folder is not the promised update, or nullopt when it fits. The first
// mismatch is the one reported.
std::optional<QString> UpdateInstaller::bundleProblem(const QString& bundle,
                                                      const QString& bundleID,
                                                      qint64 expectedBuild) {
  auto plist = AppBundle::infoPlist(bundle);
  if (!plist) return L("no app bundle in the archive");
  QVariant id = plist->value("CFBundleIdentifier");
  QString found = id.typeId() == QMetaType::QString ? id.toString() : QString();
  // An empty own identifier is refused as well; otherwise a bundle without any identifier would
  // match it.
  if (found != bundleID || bundleID.isEmpty())
    return L("bundle id %1$@, expected %2$@", found, bundleID);
  qint64 build = AppBundle::buildNumber(plist->value("CFBundleVersion"));
  // Must be equal, not merely newer: a manifest promising 102 refuses an archive with 103. An
  // unreadable build counts as 0, and parse() never offers that.
  if (build != expectedBuild)
    return L("build %1$@, the manifest promised %2$@", QString::number(build),
             QString::number(expectedBuild));
  QVariant exe = plist->value("CFBundleExecutable");
  QString name = exe.typeId() == QMetaType::QString ? exe.toString() : QString();
  QFileInfo program(bundle + QStringLiteral("/Contents/MacOS/") + name);
  if (name.isEmpty() || !program.isFile() || !program.isExecutable())
    return L("the app's executable is missing");
  return std::nullopt;
}

// Runs one tool to its end and returns nullopt on exit code 0, otherwise a failure of the kind
// given in as. The parameters are references that are used across a suspension, so the caller has
// to keep them alive until the task is done, as install() does by awaiting it at once.
QCoro::Task<std::optional<Failure>> UpdateInstaller::run(const Env& env, const QString& program,
                                                         const QStringList& args,
                                                         Failure::Kind as) {
  // first() below needs at least one entry, the program.
  const QStringList argv = env.resolve(program, args);
  QProcess proc;
  proc.setStandardOutputFile(QProcess::nullDevice());
  QByteArray err;
  // Read as it comes, so that a long error output cannot stall the tool.
  QObject::connect(&proc, &QProcess::readyReadStandardError, &proc,
                   [&] { err += proc.readAllStandardError(); });
  proc.start(argv.first(), argv.mid(1));
  // A process that cannot start never emits finished, so this case has to leave before the wait
  // below.
  if (!proc.waitForStarted(-1)) co_return fail(as, proc.errorString());
  // A quick tool may have ended already; its signal would be gone and the wait would not return.
  if (proc.state() != QProcess::NotRunning) co_await qCoro(&proc, &QProcess::finished);
  // Takes what arrived after the last readyRead signal.
  err += proc.readAllStandardError();
  if (proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0) co_return std::nullopt;
  auto decoder = QStringDecoder(QStringDecoder::Utf8);
  QString text = decoder.decode(err);
  // Output that is not valid UTF-8 is dropped, and the exit status is reported in its place.
  text = decoder.hasError() ? QString() : text.trimmed();
  // A crashed tool is reported as 128 + 9 = 137, whichever signal ended it.
  int status = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : 128 + SIGKILL;
  co_return fail(as, text.isEmpty() ? QStringLiteral("exit %1").arg(status) : text);
}

// Takes both arguments by value: the coroutine goes on after its caller's statement has ended, and
// the copies live as long as it does.
QCoro::Task<UpdateInstaller::Result> UpdateInstaller::install(UpdateChecker::Available update,
                                                              Env env) {
  const QString expected = update.sha256.value_or(QString());
  if (expected.isEmpty()) co_return fail(Failure::download, "the manifest has no sha256");

  // A fresh folder only this user can enter, beside the application so the final swap stays on
  // one file system; removed on every way out.
  const QFileInfo target(env.bundlePath);
  // For /Applications/X.app this makes /Applications/.X.app-update- followed by six random
  // characters.
  QTemporaryDir work(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                     QStringLiteral("-update-XXXXXX"));
  if (env.bundlePath.isEmpty() || !work.isValid())
    co_return fail(Failure::unpack, work.errorString());

  const QString zip = work.filePath("update.zip");
  {
    // The zip appears under its name only at commit(). Leaving the block earlier discards what was
    // written, so a broken download or an error page never becomes update.zip.
    QSaveFile file(zip);
    if (!file.open(QIODevice::WriteOnly)) co_return fail(Failure::download, file.errorString());
    HttpRequest req;
    req.url = update.url;
    HttpOptions opts;
    opts.maxBodyBytes = kMaxArchive;
    // The body goes straight to disk instead of into memory; file outlives the request because the
    // block waits for it.
    opts.bodySink = &file;
    HttpResult res = co_await env.http(std::move(req), opts);
    if (!res.ok()) co_return fail(Failure::download, res.error().description);
    if (res->status != 200)
      co_return fail(Failure::download, QStringLiteral("HTTP %1").arg(res->status));
    if (!file.commit()) co_return fail(Failure::download, file.errorString());
  }

  auto got = sha256Hex(zip);
  if (!got.ok()) co_return got.error();
  if (got.value() != expected.toLower())
    co_return Failure{Failure::checksum, {}, expected, got.value()};

  const QString unpacked = work.filePath("unpacked");
  // Named lists: g++ 12 cannot build braced lists of literals inside a co_await.
  const QStringList dittoArgs = QStringList() << "-x"
                                              << "-k" << zip << unpacked;
  if (auto f = co_await run(env, QStringLiteral("/usr/bin/ditto"), dittoArgs, Failure::unpack))
    co_return *f;

  // The archive has to hold a folder named like the installed one; under another name it is
  // reported as having no app bundle.
  const QString fresh = unpacked + u'/' + target.fileName();
  if (auto problem = bundleProblem(fresh, env.bundleID, update.versionCode))
    co_return fail(Failure::wrongBundle, *problem);

  const QStringList verifyArgs = QStringList() << "--verify"
                                               << "--deep"
                                               << "--strict" << fresh;
  if (auto f =
          co_await run(env, QStringLiteral("/usr/bin/codesign"), verifyArgs, Failure::signature))
    co_return *f;

  // One atomic exchange: the new folder takes the old one's place, the old one lands in the
  // work folder and goes with it.
  if (::renameat2(AT_FDCWD, QFile::encodeName(fresh).constData(), AT_FDCWD,
                  QFile::encodeName(target.absoluteFilePath()).constData(), RENAME_EXCHANGE) != 0)
    co_return fail(Failure::replace, QString::fromLocal8Bit(std::strerror(errno)));
  co_return Done{};
}

void UpdateInstaller::relaunch(const Env& env) {
  const QString script = QStringLiteral(
                             "while /bin/kill -0 %1 2>/dev/null; do /bin/sleep 0.2; done; "
                             "/usr/bin/open \"$0\"")
                             .arg(env.pid);
  // The argument after the script becomes $0, so the path is never parsed as shell text and may
  // contain spaces or quotes.
  const QStringList argv = env.resolve("/bin/sh", {"-c", script, env.bundlePath});
  // Detached, so that the shell survives this process, and started before terminate(), after which
  // nothing here can be counted on to run.
  QProcess::startDetached(argv.first(), argv.mid(1));
  env.terminate();
}
