// TunnelManager: the application's one supervisor of nv-client. It builds the client's command
// line and hand-over files, starts the client (a child process in SOCKS mode, a root daemon
// through the administrator script in TUN mode), follows the session from the client's log
// lines, stops it, retries it and restarts it when the network comes back.
//
// Main thread only. Every delay runs on the injected Scheduler; every external tool goes
// through the injected CommandRunner or the program resolver, so tests drive it by hand.
// The members are spread over TunnelManager*.cpp by concern: lifecycle, process and daemon,
// command line and files, log lines.
#pragma once

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <unistd.h>

#include "app/core/AppLog.h"
#include "app/core/Scheduler.h"
#include "app/core/TunnelConfig.h"
#include "app/tunnel/FailureCause.h"
#include "app/tunnel/PathMonitor.h"
#include "app/tunnel/TunnelState.h"

class PreferencesManager;

namespace nv::platform {
class CommandRunner;
}

// What the configuration fetch before a connect hands back.
struct TunnelFetchRequest {
  QString server;
  bool tlsEnabled = false;
  QString authProxyPort;
  bool tlsSkipVerify = false;
  struct Reality {
    QString publicKey, shortID, serverName, fingerprint;
  };
  std::optional<Reality> reality;
  QString token;
};
struct TunnelFetchedConfig {
  QStringList servers;
  QString key, wsPath, transport, obfs;
  bool tls = false;
  QString discoveryURL, reportURL;
  bool isAdmin = false;
};
struct TunnelFetchError {
  enum class Kind { unauthorized, http, otherConfigError, other };
  Kind kind = Kind::other;
  int status = 0;  // for http
  QString description;
};
using TunnelFetchResult = std::variant<TunnelFetchedConfig, TunnelFetchError>;
using TunnelConfigFetcher =
    std::function<void(const TunnelFetchRequest&, std::function<void(const TunnelFetchResult&)>)>;

class TunnelManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(TunnelState state READ state NOTIFY stateChanged)
  Q_PROPERTY(bool unprotected READ unprotected NOTIFY unprotectedChanged)
  Q_PROPERTY(bool noInternet READ noInternet NOTIFY noInternetChanged)
  Q_PROPERTY(bool entitlementExpired READ entitlementExpired NOTIFY entitlementExpiredChanged)
  Q_PROPERTY(bool serverFull READ serverFull NOTIFY serverFullChanged)
  Q_PROPERTY(bool serverNotAnswering READ serverNotAnswering NOTIFY serverNotAnsweringChanged)
  Q_PROPERTY(bool socksActive READ socksActive NOTIFY socksActiveChanged)
  Q_PROPERTY(bool killSwitchHeld READ killSwitchHeld NOTIFY killSwitchHeldChanged)
  Q_PROPERTY(QStringList logLines READ logLines NOTIFY logLinesChanged)

 public:
  enum class Refusal { deviceRevoked, accessRevoked, entitlementExpired };
  // Client runs in a row that may end before they connect; then the manager stops retrying
  // until the user connects again. A TUN-mode start costs an administrator prompt, so the
  // daemon gets fewer tries; a child goes once through the whole retry ladder.
  static constexpr int kMaxFailedDaemonStarts = 3;
  static constexpr int kMaxFailedStarts = 8;

  struct Deps {
    PreferencesManager* prefs = nullptr;
    Scheduler* scheduler = nullptr;
    // ifconfig, launchctl, ps, kill; also used from a pool thread (the adoption scan, the
    // start-up clean-up).
    nv::platform::CommandRunner* runner = nullptr;
    std::function<std::optional<QString>()> findBinary;
    std::function<QStringList(const QString& transport)> cachedServers;
    TunnelConfigFetcher fetchConfig;
    PathMonitorFactory pathMonitor;
    // Program and arguments as they will run ("/usr/bin/osascript" goes to its stand-in here).
    std::function<QStringList(const QString& program, const QStringList& args)> resolveProgram;
    std::function<std::optional<QString>()> supportDir;
    QString tempDir;     // the daemon log
    // The temporary property list (it holds secrets): a folder of this user's alone, checked
    // before every use; empty: a folder made for this run in tempDir.
    QString privateDir;
    QString launchDaemonsDir = QStringLiteral("/Library/LaunchDaemons");
    QString appVersion;
    // A service that answers with the caller's public address as plain text.
    QString exitIPURL = QStringLiteral("https://api.ipify.org");
    // Whether a process of that id exists (of any account: the daemon is root's). Empty: asked
    // of the system.
    std::function<bool(qint64 pid)> processExists;
    // Proxy off and the end of a client an earlier copy started and left, at construction.
    bool startupCleanup = true;
    bool adoptAtStart = true;
    // The account this application runs for: only a daemon launchd says is this account's is
    // adopted.
    uint accountUid = static_cast<uint>(::getuid());
  };
  // The production dependencies.
  static Deps defaultDeps();

  explicit TunnelManager(Deps deps, QObject* parent = nullptr);
  ~TunnelManager() override;
  // The application's instance (nv_app_tunnel_service: it fetches through AuthService).
  static TunnelManager& shared();

  // --- For the menu and the windows ---
  void toggle();
  void connect();
  void disconnect(bool keepElevatedDaemon = false);
  void reconnectIfRunning();
  // Sign-out: the hand-over files with the session's credentials go with it.
  void removeHandOverFiles();

  TunnelState state() const { return state_; }
  bool unprotected() const { return unprotected_; }
  bool noInternet() const { return noInternet_; }
  bool entitlementExpired() const { return entitlementExpired_; }
  bool serverFull() const { return serverFull_; }
  // SOCKS mode, connected: the client lost its tunnels (dials to the server fail) and none has
  // opened since. Meanwhile a request through the proxy every kServerRetryMs tries again, so
  // the state turns back without the user's traffic. Cleared by any state but connected.
  bool serverNotAnswering() const { return serverNotAnswering_; }
  static constexpr qint64 kServerRetryMs = 5'000;
  bool socksActive() const { return socksActive_; }
  // A running client of this session reported its kill switch on (and not off since).
  bool killSwitchHeld() const { return killSwitchHeld_; }
  // A session is supervised (connecting, or waiting for its next start) while nothing keeps its
  // traffic in: no tunnel is up and no running client holds the kill switch, or the client said
  // it lets traffic go direct. Follows stateChanged, unprotectedChanged and
  // killSwitchHeldChanged.
  bool trafficExposed() const;
  // No tunnel is up while a client's kill switch (root's firewall) keeps traffic in: no traffic
  // leaves, protected or not. Outlasts the session when the daemon crashed, until the next
  // client takes the rules over. Follows the same signals.
  bool trafficHeld() const;
  // The manager is bringing a session up or back: a client is starting, or its next start is
  // scheduled. Disconnect (toggle()) stops it; Connect is not what the user needs then.
  bool retrying() const;
  // The system proxy could not be switched on here: the user sets the SOCKS proxy by hand.
  bool systemProxyByHand() const { return systemProxyByHand_; }
  // Why, where the system has the setting but it could not be written (the tool's words); empty
  // where the system has none. Changes with systemProxyByHandChanged.
  QString systemProxyUnwritten() const { return systemProxyUnwritten_; }
  std::optional<int> statsPort() const { return statsPort_; }
  std::optional<QString> deviceAddress() const { return deviceAddress_; }
  // Sign-out: the identity that address stood for is gone.
  void forgetDeviceAddress();
  // Why the session keeps failing and what to change, in the user's language: set once the
  // client has reported the same likely cause kFailureHintRepeats times in a row without a
  // working tunnel in between; cleared by a working tunnel, Connect and Disconnect.
  // Worded each time it is read: it follows a change of language at once. A cause said at once
  // (a port another program holds) needs no row.
  std::optional<QString> failureHint() const;
  // The cause failureHint() words is one where the server answered and turned the settings
  // away (the key, REALITY, TLS...), not one where it could not be reached.
  bool failureServerAnswered() const { return hintCause_ && hintCause_->serverAnswered(); }
  static constexpr int kFailureHintRepeats = 3;
  std::optional<QString> exitIP() const { return exitIP_; }
  QString assignedCIDR() const { return assignedCIDR_; }
  QString gateway() const { return gateway_; }
  QMap<QString, QString> overlayCIDRs() const { return overlayCIDRs_; }
  QStringList logLines() const { return log_.logLines(); }
  AppLog& appLog() { return log_; }
  std::function<void()> onSessionExpired;

  // --- Command line and hand-over files ---
  struct Launch {
    QStringList args;
    QMap<QString, QString> env;  // the secrets: NV_KEY, NV_TOKEN
  };
  Launch buildArgs(const TunnelConfig& cfg);
  // A server written with "https://" in front or with port 443 gets TLS even when the setting is
  // off (the text as stored, untrimmed, case ignored).
  static bool serverImpliesTLS(const QString& server);
  QString findFreeUTun();
  std::optional<QString> writeHandOverFile(const QString& name, const QString& text);
  std::optional<QString> supportFile(const QString& name) const;
  static std::optional<QString> deviceAddress(const QString& identityKeyHex);
  static std::optional<QString> takeRenewedToken(const QString& path);
  void takeStrandedRenewedToken();

  // --- Log lines ---
  void handleLogLine(const QString& line);
  void parseTunAssignment(const QString& line);
  struct Overlay {
    QString id;
    std::optional<QString> address;
  };
  static std::optional<Overlay> extraOverlayFromLogLine(const QString& line);
  static std::optional<TunnelState> stateForLogLine(const QString& line);
  static std::optional<bool> protectionFromLogLine(const QString& line);
  static std::optional<bool> noInternetFromLogLine(const QString& line);
  static std::optional<int> portFromLogLine(const QString& line, const QString& marker);
  static std::optional<QString> deviceAddressFromLogLine(const QString& line);
  static std::optional<Refusal> refusalForLogLine(const QString& line);
  static std::optional<QDateTime> goLogTimestamp(const QString& line);
  // The renewal file named by a line that the client wrote itself ("<time> TOKEN_RENEWED_FILE
  // <path>"), or nothing.
  static std::optional<QString> renewedTokenFileFromLogLine(const QString& line);
  // A service error's text that ends the session (any letter case, anywhere in the text).
  static bool isFatalAuthFailure(const QString& text);
  // The same and the other server replies below, from a line of the client's that reports a
  // failed sign-in; never from outside text that the client logs.
  static bool fatalAuthFromLogLine(const QString& line);
  static bool serverFullFromLogLine(const QString& line);
  static bool routeConflictFromLogLine(const QString& line);
  // The TUN-mode client's line that it is shutting down (its routes and DNS go back).
  static bool shutdownFromLogLine(const QString& line);
  // SOCKS mode: true when the client's line says its tunnels are lost, false when it says one
  // opened again (or carried a stream); nothing for every other line.
  static std::optional<bool> socksTunnelLostFromLogLine(const QString& line);
  // The SOCKS-mode client's line that it holds its listener.
  static bool socksListeningFromLogLine(const QString& line);
  // Whether a what-is-my-IP answer looks like an address.
  static std::optional<QString> exitIPFromAnswer(const QByteArray& body);

  // --- The daemon ---
  static QStringList daemonLabels(const QStringList& fileNames);
  static QString adminAuthMessage(const QString& text);
  static std::optional<QString> missingToolInError(const QString& text);
  static bool isShellFailure(const QString& text);
  static QString shellQuote(const QString& s);
  static QString appleScriptFor(const QString& script);
  // listSha256: hex SHA-256 of the list as written; the script installs nothing else.
  static QString startupScript(const QString& tempList, const QString& installedList,
                               const QString& daemonsDir, const QString& listSha256);
  static QString bootoutScript(const QString& label, const QString& installedList);
  static QByteArray daemonPropertyList(const QString& label, const QStringList& programArgs,
                                       const QMap<QString, QString>& env, const QString& logPath);
  bool daemonIsRunning(const QString& label);
  // The account launchctl's answer about a daemon names as its owner ("owner uid = N").
  static std::optional<uint> daemonOwner(const QString& printOutput);
  void adoptRunningDaemon();
  void adopt(const QString& label, const QString& logPath, const std::optional<QByteArray>& log);

 signals:
  void stateChanged();
  void unprotectedChanged();
  void noInternetChanged();
  void entitlementExpiredChanged();
  void serverFullChanged();
  void serverNotAnsweringChanged();
  void socksActiveChanged();
  void killSwitchHeldChanged();
  void systemProxyByHandChanged();
  void statsPortChanged();
  void deviceAddressChanged();
  void exitIPChanged();
  void assignedCIDRChanged();
  void gatewayChanged();
  void overlayCIDRsChanged();
  void logLinesChanged();
  void failureHintChanged();

 private:
  friend class TunnelManagerTestAccess;

  // Lifecycle (TunnelManager.cpp).
  void startSession();  // connect() without the user's fresh count of failed starts
  void fetchConfigAndConnect();
  void startWithStoredConfig();
  void fail(const QString& text, bool retryable = false);
  void rejectExpiredSession();
  void rejectRevokedGuest();
  void teardownRunningProcess(bool keepElevatedDaemon);
  void handleProcessExit();
  void giveUpAfterFailedStarts();
  void scheduleReconnect();
  void connectSocksFallback();
  void startPathMonitor();
  void onPathUpdate(bool satisfied, qint64 monitorStart);
  void reconnectOnNetworkAvailable();
  void cancelReconnect();
  void stopPathMonitor();
  void log(const QString& line);
  void setState(const TunnelState& s);
  // A working tunnel or listener: the state turns connected and the counters start afresh.
  void becomeConnected();
  // SOCKS mode: the desktop's proxy is pointed at the listener, and only then the session is
  // connected (the menu must never say Connected while the desktop goes direct).
  void enableSystemProxy();
  void noteFailureCause(const QString& line);
  void clearFailureHint();
  const TunnelConfig& config() const;
  void storeConfig(const std::function<void(TunnelConfig&)>& change);

  // Process and daemon (TunnelManagerProcess.cpp, TunnelManagerDaemon.cpp).
  void startProcess(const TunnelConfig& cfg, const QString& binary);
  void startElevatedProcess(const TunnelConfig& cfg, const QString& binary);
  void startElevatedLogTail();
  void stopElevatedTimers();
  void pollElevatedLog();
  void checkElevatedProcessAlive();
  void teardownElevatedDaemon(const QString& label);
  void handleOutputChunk(const QByteArray& bytes);
  // Every line the client wrote about itself: the kill switch, the last message of a run.
  void noteClientLine(const QString& line);
  // What launchctl says of the daemon. A query that fails (the tool missing, the records out of
  // reach, any error) is unknown: it is never taken for a daemon that ended.
  enum class DaemonStatus { running, gone, unknown };
  // A running daemon's process id, when launchctl names it, goes to `pid`; owner: the account
  // the answer names as the daemon's, if any.
  DaemonStatus daemonStatus(const QString& label, QString* why = nullptr,
                            std::optional<qint64>* pid = nullptr,
                            std::optional<uint>* owner = nullptr);
  // The daemon ended though launchctl cannot say so (its record was booted out, the records are
  // out of reach): the process launchctl last named is gone, or the daemon said it was
  // shutting down and is no longer reported running.
  bool daemonEndedUnseen() const;
  // A listener this run switched the system proxy to is gone: the proxy is switched off until
  // the next tunnel through a listener opens.
  void dropSystemProxy();
  void stopProcess(QProcess* p, bool interruptFirst);
  // The SOCKS-mode child's record in the application's folder (TunnelManagerStray.cpp).
  void recordChild(qint64 pid);
  void forgetChild();
  void cleanupStaleState();
  QString installedListPath(const QString& label) const;
  std::optional<QString> privateListDir(QString* why);
  void fetchExitIP();
  void setServerNotAnswering(bool value);

  template <class T>
  void set(T& field, const T& value, void (TunnelManager::*changed)()) {
    if (field == value) return;
    field = value;
    emit(this->*changed)();
  }

  Deps deps_;
  AppLog log_;

  TunnelState state_;
  bool unprotected_ = false, noInternet_ = false, entitlementExpired_ = false;
  bool serverFull_ = false, socksActive_ = false, killSwitchHeld_ = false,
       systemProxyByHand_ = false;
  QString systemProxyUnwritten_;
  bool serverNotAnswering_ = false;
  // SOCKS mode: the client said its tunnels are lost before the session turned connected (its
  // listener takes connections while the proxy is being switched on); said once it does.
  bool socksLostEarly_ = false;
  Scheduler::TimerId serverRetryTimer_ = 0;
  std::optional<int> statsPort_;
  std::optional<QString> deviceAddress_, exitIP_;
  std::optional<FailureCause> hintCause_;  // what failureHint() words
  FailureCause failureCause_;  // the last cause the client reported, and how often in a row
  int failureCauseRepeats_ = 0;
  QString assignedCIDR_, gateway_;
  QMap<QString, QString> overlayCIDRs_;

  QPointer<QProcess> process_;
  qint64 recordedChild_ = 0;  // the child whose record is in the application's folder
  int reconnectAttempt_ = 0;
  int failedStarts_ = 0;     // client runs in a row that ended before they connected
  bool runConnected_ = false;  // the current client run has connected
  bool runElevated_ = false;   // the current client run is the root daemon
  QString lastClientLine_;   // the current run's last message, without its time prefix
  bool intentionalDisconnect_ = false, proxyEnabled_ = false, nonRetryableFailure_ = false;
  bool exitIPAsked_ = false;  // once per client run, at its first tunnel
  // Grows whenever the proxy of a run is dropped: a switch that ends after that connects nothing.
  quint64 proxyRun_ = 0;
  bool restartingSession_ = false, routeConflictFallback_ = false, routeConflictKnown_ = false;
  Scheduler::TimerId reconnectWorkItem_ = 0;
  std::unique_ptr<PathMonitor> pathMonitor_;
  bool pathMonitorSkipFirst_ = true, pathWasSatisfied_ = true;
  std::optional<qint64> connectedAtMs_;  // on the scheduler's monotonic clock
  std::optional<QDateTime> connectedAt_;
  std::optional<QString> elevatedLabel_, elevatedLogPath_;
  quint64 elevatedLogOffset_ = 0;
  bool daemonStatusUnknown_ = false;  // the last status query failed (said once in the log)
  std::optional<qint64> daemonPid_;   // the current daemon's process, as launchctl last named it
  bool runEnding_ = false;            // the current client run said it is shutting down
  Scheduler::TimerId elevatedLogTimer_ = 0, elevatedLivenessTimer_ = 0;
  quint64 fetchGeneration_ = 0;  // a fetch whose number is no longer current starts nothing
  QByteArray pendingOutput_;     // a line the pipe cut, waiting for its rest
  std::optional<QString> ownPrivateDir_;  // made when the user has no runtime folder
};
