// Installs the update the checker found in place of the running application folder and
// starts the application again.
//
// Download, SHA-256 against the manifest, unpacking with ditto into a fresh private work
// folder beside the application, checks of the unpacked folder (identifier, build, executable),
// the vendor's code signature, and an atomic swap into the application's place. Nothing of the
// installed application changes until every check has passed; the work folder goes on every
// way out.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "app/bootstrap/Outcome.h"
#include "app/update/UpdateChecker.h"

class UpdateInstaller {
 public:
  struct Failure {
    enum Kind { download, checksum, unpack, wrongBundle, signature, replace };
    Kind kind;
    QString reason;         // all but checksum
    QString expected, got;  // checksum: as the manifest gave it; computed, lower case
    QString description() const;
    // Whether "Download manually" may be offered: not when the archive itself was found
    // untrustworthy (its checksum, its contents or its signature), since that download is the
    // very archive that was refused.
    bool offersManualDownload() const;
    bool operator==(const Failure&) const = default;
  };
  struct Done {};
  using Result = Outcome<Done, Failure>;

  struct Env {
    QString bundlePath;  // the running application folder
    QString bundleID;    // its CFBundleIdentifier
    std::function<QCoro::Task<HttpResult>(HttpRequest, HttpOptions)> http;
    // Program and arguments as they will run (the macOS tools go to their stand-ins).
    std::function<QStringList(const QString& program, const QStringList& args)> resolve;
    qint64 pid = 0;                   // the process relaunch() waits for
    std::function<void()> terminate;  // ends the application
  };
  static Env defaultEnv();

  static QCoro::Task<Result> install(UpdateChecker::Available update, Env env = defaultEnv());
  static void relaunch(const Env& env = defaultEnv());

  // Exposed for tests.
  static Outcome<QString, Failure> sha256Hex(const QString& path);
  static std::optional<QString> bundleProblem(const QString& bundle, const QString& bundleID,
                                              qint64 expectedBuild);
  static QCoro::Task<std::optional<Failure>> run(const Env& env, const QString& program,
                                                 const QStringList& args, Failure::Kind as);
};
