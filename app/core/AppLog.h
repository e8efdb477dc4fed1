// The application's log: recent lines in memory (shown by the Logs window) and app.log, a
// longer, time-stamped history across runs that trims itself.
//
// TunnelManager owns one AppLog and writes through log(); other parts write single entries to
// the file with appendToLogFile(), and the system proxy switch adds to memory only with
// addLine().
#pragma once

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <optional>

class AppLog : public QObject {
  Q_OBJECT
 public:
  static constexpr qsizetype kMaxLines = 300;   // after any log() call
  static constexpr qsizetype kDropLines = 100;  // dropped from the front when exceeded
  static constexpr qint64 kMaxFileBytes = 1'000'000;

  // Markers that start the lines TunnelManager writes about its own work.
  static inline const QString kSuccess = QStringLiteral("✓ ");
  static inline const QString kFailure = QStringLiteral("✗ ");
  static inline const QString kRetry = QStringLiteral("↺ ");
  static inline const QString kWarning = QStringLiteral("⚠ ");
  static inline const QString kStart = QStringLiteral("→ ");

  explicit AppLog(QObject* parent = nullptr) : QObject(parent) {}

  // Main thread. Appends to logLines (dropping the oldest 100 when it passes 300), then to the
  // file. The list is updated before the file is touched, so a file error loses nothing here.
  void log(const QString& line);
  // Main thread. Appends to logLines only, under the same limit.
  void addLine(const QString& line);
  QStringList logLines() const { return lines_; }
  // Main thread. Empties logLines (the Logs window's Clear); the file keeps its lines.
  void clearLines();

  // Any thread. Appends "yyyy-MM-dd HH:mm:ss <line>\n" to logFileURL(); never fails visibly.
  static void appendToLogFile(const QString& line);
  // Any thread. The same, and the line joins the lines of the log the Logs window shows (on
  // that log's thread), so what the file records of a failure is also in sight.
  static void note(const QString& line);
  // The log whose lines the Logs window shows (the tunnel manager's); nullptr: none.
  static void setShownLog(AppLog* log);
  // The same with the file and the moment given (tests; a missing path does nothing).
  static void appendToLogFile(const QString& line, const std::optional<QString>& path,
                              const QDateTime& now);
  // The log file: app.log in AppPaths::logsDir(); none without one.
  static std::optional<QString> logFileURL();
  // Cuts the file to its later half of lines; any failure leaves it as it was.
  static void trimLogFile(const QString& path);

 signals:
  void logLinesChanged();

 private:
  QStringList lines_;
};
