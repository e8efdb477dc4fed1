// The root daemon's texts (property list, administrator scripts, messages of a failed script)
// and the adoption of a daemon that an earlier copy of the application left running.
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThreadPool>
#include <QXmlStreamWriter>
#include <algorithm>

#include "app/core/AppPlatform.h"
#include "app/core/L.h"
#include "app/core/PrivateDir.h"
#include "app/tunnel/DaemonLog.h"
#include "app/tunnel/TunnelManager.h"

namespace {
// Builds the scripts and property list that run the client as a launchd daemon, turns a failed
// administrator script's output into a message, and takes over a tunnel found running. The
// builders only return text; nothing here runs it. Adoption crosses threads: a pool thread finds
// the daemon and reads its log, then queues adopt() to the manager's own thread, where the log is
// replayed to restore the state. The label prefix ties both halves together: the start script
// clears lists by it, and daemonLabels() finds them by it.
const QString kLabelPrefix = QStringLiteral("ip.kelmar.norvanetunnel.tun.");

void writeKeyString(QXmlStreamWriter& w, const QString& key, const QString& value) {
  w.writeTextElement("key", key);
  w.writeTextElement("string", value);
}
}  // namespace

// Inside single quotes the shell expands nothing. A quote in the text closes the string, adds an
// escaped quote and reopens it: a'b becomes 'a'\''b'. Empty text gives '', which is still one
// argument.
QString TunnelManager::shellQuote(const QString& s) {
  QString q = s;
  q.replace("'", "'\\''");
  return "'" + q + "'";
}

QString TunnelManager::appleScriptFor(const QString& script) {
  QString s = script;
  // Backslashes go first: in the other order, the ones just put before the quotes would be doubled
  // too and the AppleScript string would end early.
  s.replace("\\", "\\\\");
  s.replace("\"", "\\\"");
  return "do shell script \"" + s + "\" with administrator privileges";
}

QString TunnelManager::startupScript(const QString& tempList, const QString& installedList,
                                     const QString& daemonsDir, const QString& listSha256) {
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._-]+$"));
  // shasum prints 64 lower-case digits, then two spaces and a dash for standard input. A digest of
  // another form becomes "-", which matches no such output, so the start is refused.
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
  // Quoted or not, the directory ends before the "*", which stays outside the quotes so that the
  // shell still expands it.
  const QString dir = plain.match(daemonsDir).hasMatch() ? daemonsDir : shellQuote(daemonsDir);
  const QString i = shellQuote(installedList);
  // Root installs the list only as this application wrote it: the digest is taken of root's own
  // copy, which no one else can change any more, so a list swapped or edited in the meantime is
  // refused rather than run.
  const QString digest = hex.match(listSha256).hasMatch() ? listSha256 : QStringLiteral("-");
  // Earlier daemons are booted out and their lists deleted before the copy, or the loop would
  // sweep away the new list as well. The -e test covers a pattern that matched nothing, which the
  // shell passes on as it stands. Failures in the loop don't count; from cp on, each step needs
  // the one before it, and a failure at any of them reaches the last rm and exit 1.
  return "for p in " + dir + "/" + kLabelPrefix +
         "*.plist; do [ -e \"$p\" ] || continue; l=$(/usr/bin/basename \"$p\" .plist); "
         "/bin/launchctl bootout system/\"$l\" 2>/dev/null; /bin/rm -f \"$p\"; done" +
         "; /bin/cp " + shellQuote(tempList) + " " + i + " && /usr/sbin/chown root:wheel " + i +
         " && /bin/chmod 600 " + i + " && { [ \"$(/usr/bin/shasum -a 256 < " + i + ")\" = '" +
         digest + "  -' ] || { echo 'the daemon list changed after it was written' >&2; false; }; }" +
         " && /bin/launchctl bootstrap system " + i +
         // The list carries the secrets: a start that failed half way leaves no copy behind.
         " || { /bin/rm -f " + i + "; exit 1; }";
}

QString TunnelManager::bootoutScript(const QString& label, const QString& installedList) {
  // The ";" lets the list be removed even when the daemon was not loaded and bootout failed.
  return "launchctl bootout system/" + label + " 2>/dev/null; rm -f " + shellQuote(installedList);
}

// The XML writer escapes characters such as & and < in the values, so callers pass them raw. The
// map is walked in key order, so the same input gives the same text.
QByteArray TunnelManager::daemonPropertyList(const QString& label, const QStringList& programArgs,
                                             const QMap<QString, QString>& env,
                                             const QString& logPath) {
  QByteArray out;
  QXmlStreamWriter w(&out);
  w.setAutoFormatting(true);
  w.setAutoFormattingIndent(-1);  // tabs, as property lists are written
  w.writeStartDocument();
  w.writeDTD(
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">");
  w.writeStartElement("plist");
  w.writeAttribute("version", "1.0");
  w.writeStartElement("dict");
  writeKeyString(w, "Label", label);
  w.writeTextElement("key", "ProgramArguments");
  w.writeStartElement("array");
  for (const QString& a : programArgs) w.writeTextElement("string", a);
  w.writeEndElement();
  if (!env.isEmpty()) {
    w.writeTextElement("key", "EnvironmentVariables");
    w.writeStartElement("dict");
    for (auto it = env.begin(); it != env.end(); ++it) writeKeyString(w, it.key(), it.value());
    w.writeEndElement();
  }
  writeKeyString(w, "StandardOutPath", logPath);
  writeKeyString(w, "StandardErrorPath", logPath);
  // RunAtLoad starts the client as soon as the list is bootstrapped; with KeepAlive false, launchd
  // does not start it again just because it ended.
  w.writeTextElement("key", "RunAtLoad");
  w.writeEmptyElement("true");
  w.writeTextElement("key", "KeepAlive");
  w.writeEmptyElement("false");
  w.writeEndElement();
  w.writeEndElement();
  w.writeEndDocument();
  return out;
}

QStringList TunnelManager::daemonLabels(const QStringList& fileNames) {
  QStringList out;
  // Takes bare file names, not paths, since the prefix must come first. The 6 is the length of
  // ".plist".
  for (const QString& n : fileNames)
    if (n.startsWith(kLabelPrefix) && n.endsWith(".plist")) out << n.chopped(6);
  return out;
}

std::optional<QString> TunnelManager::missingToolInError(const QString& text) {
  if (!text.contains("command not found")) return std::nullopt;
  QStringList pieces = text.split(": ");
  for (qsizetype i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].startsWith("command not found")) continue;
    if (i == 0) return std::nullopt;
    QString name = pieces[i - 1];
    while (!name.isEmpty() && (name.front() == ' ' || name.front() == '\t')) name.remove(0, 1);
    while (!name.isEmpty() && (name.back() == ' ' || name.back() == '\t')) name.chop(1);
    if (name.isEmpty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// Besides the shell's own prefix, a last pair of brackets holding a non-zero exit status counts:
// "(127)" does, while "(0)" and "(-128)" do not.
bool TunnelManager::isShellFailure(const QString& text) {
  if (text.contains("/bin/sh:")) return true;
  qsizetype open = text.lastIndexOf('(');
  qsizetype close = text.lastIndexOf(')');
  if (open < 0 || close < 0 || open >= close) return false;
  QString inner = text.mid(open + 1, close - open - 1);
  static const QRegularExpression digits(QStringLiteral("^\\d+$"));
  if (!digits.match(inner).hasMatch()) return false;
  // toULongLong() gives 0 for a number too large for it, so the second test still takes such a
  // status as non-zero unless all its digits are zeros.
  return inner.toULongLong() > 0 || inner.count('0') != inner.size();
}

QString TunnelManager::adminAuthMessage(const QString& text) {
  if (text.contains("(-60005)")) {
    // The password asked for is the one of this computer's own account, whatever system it is.
    if (AppPlatform::name() == QLatin1String("macos"))
      return L("Wrong macOS administrator password — this is your Mac login, not your VPN account");
    return L("Wrong administrator password — use the password you log in to %@ with, not your "
             "VPN account's",
             AppPlatform::displayName());
  }
  if (text.contains("(-128)")) return L("Administrator authorization was cancelled");
  if (text.isEmpty()) return L("Admin authorization failed or was cancelled");
  // Asked before the general shell failure, because a text that names a missing tool can also end
  // in a status such as "(127)" and would get the vaguer message.
  if (auto tool = missingToolInError(text))
    return L(
        "Password accepted, but the privileged start-up could not run: %@ is missing. This is a "
        "bug in the app — the log has the exact line.",
        *tool);
  if (isShellFailure(text))
    return L("Password accepted, but the privileged start-up failed. The log has the exact line.");
  return text;
}

void TunnelManager::adoptRunningDaemon() {
  QPointer<TunnelManager> self(this);
  const QString daemonsDir = deps_.launchDaemonsDir;
  // The daemon's log is looked for only in this user's own folder, where the start put it: a
  // file of that name anywhere else may be another account's.
  QString logDir = deps_.privateDir;
  // Without a private folder the daemon can still be adopted, only with no log to replay.
  if (!logDir.isEmpty() && PrivateDir::whyNotPrivate(logDir)) logDir.clear();
  const uint accountUid = deps_.accountUid;
  QThreadPool::globalInstance()->start([self, daemonsDir, logDir, accountUid] {
    if (!self) return;
    QStringList labels = daemonLabels(QDir(daemonsDir).entryList(QDir::Files | QDir::System));
    auto mtime = [&](const QString& l) {
      QFileInfo fi(QDir(daemonsDir).filePath(l + ".plist"));
      return fi.exists() ? fi.lastModified().toMSecsSinceEpoch()
                         : std::numeric_limits<qint64>::min();
    };
    // The newest list comes first. One that vanished since the listing gets the lowest time and
    // sorts last.
    std::stable_sort(labels.begin(), labels.end(),
                     [&](const QString& a, const QString& b) { return mtime(a) > mtime(b); });
    for (const QString& label : labels) {
      // The query runs through the manager's runner, which is safe from any thread. Only a
      // daemon launchd says this account started is picked up: another account's tunnel (or one
      // that no record gives an owner) is neither shown nor stopped here.
      if (!self) return;
      std::optional<uint> owner;
      if (self->daemonStatus(label, nullptr, nullptr, &owner) != DaemonStatus::running) continue;
      // An empty owner compares unequal to every uid, so a daemon without a recorded owner is
      // passed over here as well.
      if (owner != accountUid) continue;
      const QString logPath = logDir.isEmpty() ? QString() : QDir(logDir).filePath(label + ".log");
      std::optional<QByteArray> log;
      if (!logPath.isEmpty()) log = daemonlog::readOwn(logPath, 0);
      // The manager's state is changed only on its own thread, and the manager may be gone by the
      // time the queued call runs, hence the second check. The return below ends the search at the
      // first match.
      QMetaObject::invokeMethod(
          self.data(),
          [self, label, logPath, log] {
            if (self) self->adopt(label, logPath, log);
          },
          Qt::QueuedConnection);
      return;
    }
  });
}

void TunnelManager::adopt(const QString& label, const QString& logPath,
                          const std::optional<QByteArray>& log) {
  // A tunnel may have been started while the search ran; it wins and the find is dropped.
  if (process_ || elevatedLabel_) return;
  elevatedLabel_ = label;
  elevatedLogPath_ = logPath.isEmpty() ? std::nullopt : std::optional<QString>(logPath);
  // Counted in raw bytes before decoding, so it marks the place in the file where the replayed
  // part ends.
  elevatedLogOffset_ = log ? static_cast<quint64>(log->size()) : 0;
  intentionalDisconnect_ = false;
  runConnected_ = false;
  runElevated_ = true;
  runEnding_ = false;
  daemonPid_.reset();

  std::optional<TunnelState> last;
  std::optional<QDateTime> connectedStamp;
  QString text = log ? QString::fromUtf8(*log) : QString();
  // One undecodable byte drops the whole replay; the state then starts as connecting.
  if (text.contains(QChar::ReplacementCharacter)) text.clear();
  // Lines are replayed oldest first, so the last word on each value stands. They bypass
  // handleLogLine(), so an old refusal in the log cannot tear down the tunnel being adopted.
  for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
    noteClientLine(line);
    parseTunAssignment(line);
    if (auto s = stateForLogLine(line)) {
      last = s;
      if (s->is(TunnelState::Kind::connected)) connectedStamp = goLogTimestamp(line);
    }
    if (auto p = protectionFromLogLine(line))
      set(unprotected_, !*p, &TunnelManager::unprotectedChanged);
    if (auto n = noInternetFromLogLine(line))
      set(noInternet_, *n, &TunnelManager::noInternetChanged);
    if (auto port = portFromLogLine(line, QStringLiteral("stats: listening on ")))
      set(statsPort_, std::optional<int>(*port), &TunnelManager::statsPortChanged);
    if (auto a = deviceAddressFromLogLine(line))
      set(deviceAddress_, std::optional<QString>(*a), &TunnelManager::deviceAddressChanged);
  }
  setState(last.value_or(TunnelState::connecting()));
  if (state_.is(TunnelState::Kind::connected)) {
    connectedAt_ = connectedStamp;
    connectedAtMs_.reset();
    if (connectedStamp) {
      // Turns the log's wall-clock time into the scheduler's elapsed time: connected 90 s ago with
      // elapsed at 500000 ms gives 410000. A stamp in the future counts as now.
      qint64 ago = connectedStamp->msecsTo(deps_.scheduler->now());
      connectedAtMs_ = deps_.scheduler->elapsedMs() - std::max<qint64>(ago, 0);
    }
  }
  // Comes after the replay, when the label, path and offset are set.
  startElevatedLogTail();
  startPathMonitor();
  this->log("Picked up the tunnel already running (" + label +
            ") — it was started before this copy of the app");
}
