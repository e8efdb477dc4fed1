// The life of a connection: connect (with a configuration refresh first when the account has a
// session token but no device key), disconnect, restarts after a change, the end of the client,
// retries with growing delays and other servers, restarts when the network comes back, the
// SOCKS fallback when another VPN owns the default route, and the refusals that end a session.
#include "app/tunnel/TunnelManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThreadPool>
#include <cerrno>
#include <csignal>
#include <utility>

#include "app/core/AppPaths.h"
#include "app/core/AppVersion.h"
#include "app/core/L.h"
#include "app/core/PreferencesManager.h"
#include "app/core/PrivateDir.h"
#include "app/tunnel/NVClientLocator.h"
#include "app/tunnel/SystemProxy.h"
#include "platform/runner.h"

namespace {
constexpr qint64 kReconnectIfRunningMs = 500;
constexpr qint64 kMaxRetryS = 30;
constexpr qint64 kNetworkRestartMs = 1000;
constexpr qint64 kDaemonRecoverMs = 45'000;
constexpr qint64 kMonitorSettleMs = 3000;
constexpr qint64 kConnectedSettleMs = 5000;

const QString kNotFound =
    QStringLiteral("nv-client not found.\nPlace it at /usr/local/bin/nv-client");

}  // namespace

TunnelManager::Deps TunnelManager::defaultDeps() {
  Deps d;
  d.prefs = &PreferencesManager::shared();
  d.scheduler = &QtScheduler::shared();
  d.runner = &nv::platform::DefaultRunner();
  d.findBinary = [] { return NVClientLocator::findBinary(); };
  d.cachedServers = [](const QString&) { return QStringList(); };
  d.pathMonitor = [] { return makeSystemPathMonitor(); };
  d.resolveProgram = [](const QString& program, const QStringList& args) {
    nv::platform::Command cmd;
    cmd.name = program.toStdString();
    for (const QString& a : args) cmd.args.push_back(a.toStdString());
    QStringList out;
    for (const std::string& s : nv::platform::ExecRunner().Resolve(cmd))
      out << QString::fromStdString(s);
    return out;
  };
  d.supportDir = [] { return AppPaths::supportDir(); };
  d.tempDir = QDir::tempPath();
  d.privateDir = PrivateDir::runtimeDir().value_or(QString());
  d.appVersion = AppVersion::shortVersion();
  return d;
}

TunnelManager::TunnelManager(Deps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
  if (!deps_.processExists)
    deps_.processExists = [](qint64 pid) {
      // Another account's process (root's daemon) answers "not permitted": it exists.
      return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    };
  QObject::connect(&log_, &AppLog::logLinesChanged, this, &TunnelManager::logLinesChanged);
  // A credential that leaves the configuration (sign-out, a refused session) leaves its
  // hand-over file with it.
  QObject::connect(deps_.prefs, &PreferencesManager::configWillChange, this,
                   [this](const TunnelConfig& next) {
                     if (next.token.isEmpty())
                       if (auto p = supportFile("token.current")) QFile::remove(*p);
                     if (next.deviceKeyHex.isEmpty())
                       if (auto p = supportFile("device.key")) QFile::remove(*p);
                   });
  QPointer<TunnelManager> self(this);
  SystemProxy::setLogSink([self](const QString& line) {
    if (self) self->log_.addLine(line);
  });
  if (auto record = supportFile(QStringLiteral("socks-proxy.json")))
    SystemProxy::setRecordPath(*record);
  SystemProxy::setByHandSink([self](bool byHand, const QString& unwritten) {
    if (!self) return;
    if (self->systemProxyUnwritten_ != unwritten) {
      self->systemProxyUnwritten_ = unwritten;
      emit self->systemProxyByHandChanged();
    }
    self->set(self->systemProxyByHand_, byHand, &TunnelManager::systemProxyByHandChanged);
  });
  if (deps_.startupCleanup) cleanupStaleState();
  if (deps_.adoptAtStart) adoptRunningDaemon();
}

TunnelManager::~TunnelManager() {
  cancelReconnect();
  stopElevatedTimers();
  // Empty by now: each list is deleted once the administrator script has ended.
  if (ownPrivateDir_) QDir().rmdir(*ownPrivateDir_);
}

const TunnelConfig& TunnelManager::config() const { return deps_.prefs->config(); }

void TunnelManager::storeConfig(const std::function<void(TunnelConfig&)>& change) {
  TunnelConfig c = deps_.prefs->config();
  change(c);
  deps_.prefs->setConfig(c);
}

void TunnelManager::log(const QString& line) { log_.log(line); }

void TunnelManager::setState(const TunnelState& s) {
  if (s.is(TunnelState::Kind::connected)) {
    runConnected_ = true;
    failedStarts_ = 0;
  }
  // Every assignment is announced, as the menu expects, even when the value repeats.
  state_ = s;
  if (!s.is(TunnelState::Kind::connected)) setServerNotAnswering(false);
  emit stateChanged();
}

void TunnelManager::becomeConnected() {
  setState(TunnelState::connected());
  set(entitlementExpired_, false, &TunnelManager::entitlementExpiredChanged);
  set(serverFull_, false, &TunnelManager::serverFullChanged);
  reconnectAttempt_ = 0;
  connectedAtMs_ = deps_.scheduler->elapsedMs();
  connectedAt_ = deps_.scheduler->now();
  if (std::exchange(socksLostEarly_, false)) setServerNotAnswering(true);
}

void TunnelManager::enableSystemProxy() {
  proxyEnabled_ = true;
  const quint64 run = ++proxyRun_;
  QPointer<TunnelManager> self(this);
  SystemProxy::enableInBackground(config().socksAddr, [self, run] {
    // The run whose listener this was may have ended (or been stopped) meanwhile: its end
    // dropped the proxy and moved the count on.
    if (!self || run != self->proxyRun_ || !self->proxyEnabled_) return;
    self->becomeConnected();
  });
}

bool TunnelManager::retrying() const {
  return state_.is(TunnelState::Kind::connecting) ||
         (state_.is(TunnelState::Kind::failed) && reconnectWorkItem_ != 0);
}

bool TunnelManager::trafficExposed() const {
  return retrying() && (unprotected_ || !killSwitchHeld_);
}

bool TunnelManager::trafficHeld() const {
  return !state_.is(TunnelState::Kind::connected) && killSwitchHeld_ && !unprotected_;
}

void TunnelManager::toggle() {
  // During the back-off after a client ended by itself, the user's click stops the retries
  // rather than starting another client ahead of the scheduled one.
  if (retrying() || state_.is(TunnelState::Kind::connected))
    disconnect(false);
  else
    connect();
}

void TunnelManager::connect() {
  // The user's Connect: a client that kept failing gets its full number of tries again.
  failedStarts_ = 0;
  clearFailureHint();
  startSession();
}

void TunnelManager::startSession() {
  if (process_) return;
  intentionalDisconnect_ = nonRetryableFailure_ = false;
  routeConflictFallback_ = routeConflictKnown_ = false;
  set(unprotected_, false, &TunnelManager::unprotectedChanged);
  set(serverFull_, false, &TunnelManager::serverFullChanged);
  takeStrandedRenewedToken();
  const TunnelConfig& cfg = config();
  if (cfg.server.isEmpty()) return fail("Server address is empty");
  if (!cfg.token.isEmpty() && cfg.deviceKeyHex.isEmpty()) {
    setState(TunnelState::connecting());
    log(cfg.keyHex.isEmpty() ? "Fetching VPN config from server…" : "Checking session…");
    fetchConfigAndConnect();
    return;
  }
  if (cfg.keyHex.isEmpty())
    return fail("Encryption key is empty — use Sign In or paste key in Settings");
  startWithStoredConfig();
}

void TunnelManager::startWithStoredConfig() {
  auto binary = deps_.findBinary ? deps_.findBinary() : std::nullopt;
  if (!binary) return fail(kNotFound);
  startPathMonitor();
  startProcess(config(), *binary);
}

void TunnelManager::fetchConfigAndConnect() {
  const TunnelConfig copy = config();
  TunnelFetchRequest req;
  req.server = copy.server;
  req.tlsEnabled = copy.tlsEnabled;
  req.authProxyPort = copy.effectiveAuthProxyPort();
  req.tlsSkipVerify = copy.tlsSkipVerify;
  if (copy.transport == "reality")
    req.reality = TunnelFetchRequest::Reality{copy.realityPublicKey, copy.realityShortID,
                                              copy.realityServerName, copy.realityFingerprint};
  req.token = copy.token;
  const quint64 generation = ++fetchGeneration_;
  QPointer<TunnelManager> self(this);
  auto done = [self, generation, copyTls = copy.tlsEnabled](const TunnelFetchResult& result) {
    // A disconnect (or a newer connect) while the fetch ran: its answer starts nothing.
    if (!self || generation != self->fetchGeneration_ || self->intentionalDisconnect_ ||
        !self->state_.is(TunnelState::Kind::connecting) || self->process_)
      return;
    if (auto* ok = std::get_if<TunnelFetchedConfig>(&result)) {
      self->storeConfig([&](TunnelConfig& c) {
        if (!ok->servers.isEmpty()) c.server = ok->servers.first();
        c.keyHex = ok->key;
        c.wsPath = ok->wsPath;
        c.transport = ok->transport;
        c.obfs = ok->obfs;
        c.tlsEnabled = ok->tls || copyTls;
        c.discoveryURL = ok->discoveryURL;
        c.reportURL = ok->reportURL;
        c.isAdmin = ok->isAdmin;
      });
      self->startWithStoredConfig();
      return;
    }
    const auto& err = std::get<TunnelFetchError>(result);
    bool fatal = err.kind == TunnelFetchError::Kind::unauthorized ||
                 (err.kind == TunnelFetchError::Kind::http && err.status == 401) ||
                 (err.kind == TunnelFetchError::Kind::other && isFatalAuthFailure(err.description));
    if (fatal) return self->rejectExpiredSession();
    if (!self->config().keyHex.isEmpty()) {
      self->log("Could not refresh config — using saved key");
      return self->startWithStoredConfig();
    }
    self->fail(err.description);
  };
  if (!deps_.fetchConfig) {
    done(TunnelFetchError{TunnelFetchError::Kind::other, 0, "No configuration service"});
    return;
  }
  deps_.fetchConfig(req, done);
}

void TunnelManager::disconnect(bool keepElevatedDaemon) {
  intentionalDisconnect_ = true;
  nonRetryableFailure_ = false;
  reconnectAttempt_ = 0;
  restartingSession_ = false;
  log("Disconnecting…");
  clearFailureHint();
  teardownRunningProcess(keepElevatedDaemon);
  // The client read its credentials when it started; the plain-text copies end with the
  // session. A kept daemon (a reconnect) may still be started again from them.
  if (!keepElevatedDaemon) removeHandOverFiles();
  setState(TunnelState::disconnected());
}

void TunnelManager::reconnectIfRunning() {
  if (!state_.is(TunnelState::Kind::connected)) return;
  disconnect(true);
  QPointer<TunnelManager> self(this);
  deps_.scheduler->after(kReconnectIfRunningMs, [self] {
    if (self) self->connect();
  });
}

void TunnelManager::cancelReconnect() {
  if (reconnectWorkItem_) deps_.scheduler->cancel(reconnectWorkItem_);
  reconnectWorkItem_ = 0;
}

void TunnelManager::stopPathMonitor() { pathMonitor_.reset(); }

void TunnelManager::teardownRunningProcess(bool keepElevatedDaemon) {
  proxyEnabled_ = exitIPAsked_ = socksLostEarly_ = false;
  ++proxyRun_;
  // A running daemon lifts its kill switch on its way out (the boot-out below, or the next start
  // replacing a kept one). One that crashed left root's firewall with no daemon of ours to lift
  // it: traffic stays held until the next client takes the rules over, and the menu says so.
  if (!runElevated_ || elevatedLabel_)
    set(killSwitchHeld_, false, &TunnelManager::killSwitchHeldChanged);
  set(socksActive_, false, &TunnelManager::socksActiveChanged);
  cancelReconnect();
  stopPathMonitor();
  SystemProxy::disableInBackground();
  stopElevatedTimers();
  if (!keepElevatedDaemon && elevatedLabel_) {
    QString label = *elevatedLabel_;
    elevatedLabel_.reset();
    teardownElevatedDaemon(label);
  }
  // The daemon's log stays while the daemon may still run (kept for a reconnect, or its
  // boot-out still waiting at the password prompt), so that it is never left running without
  // it; the next start, which boots every earlier daemon out, removes it.
  elevatedLogPath_.reset();
  if (process_) {
    QProcess* p = process_;
    process_ = nullptr;
    stopProcess(p, true);
  }
  set(statsPort_, std::optional<int>(), &TunnelManager::statsPortChanged);
  set(exitIP_, std::optional<QString>(), &TunnelManager::exitIPChanged);
  set(assignedCIDR_, QString(), &TunnelManager::assignedCIDRChanged);
  set(gateway_, QString(), &TunnelManager::gatewayChanged);
  set(overlayCIDRs_, QMap<QString, QString>(), &TunnelManager::overlayCIDRsChanged);
}

void TunnelManager::handleProcessExit() {
  // Whatever the client held ended with it, its listener too: the system proxy must not name a
  // port that another account could now take. Root's firewall is the exception: a daemon that
  // ended without saying it lifted its kill switch (a crash, SIGKILL) left it in place, and
  // traffic stays held until the next client clears it.
  if (!runElevated_) set(killSwitchHeld_, false, &TunnelManager::killSwitchHeldChanged);
  runEnding_ = false;
  dropSystemProxy();
  if (restartingSession_) {
    restartingSession_ = false;
    return;
  }
  if (intentionalDisconnect_) {
    setState(TunnelState::disconnected());
    reconnectAttempt_ = 0;
    return;
  }
  if (nonRetryableFailure_) {
    reconnectAttempt_ = 0;
    stopPathMonitor();
    return;
  }
  if (routeConflictFallback_) {
    routeConflictFallback_ = false;
    routeConflictKnown_ = true;
    reconnectAttempt_ = 0;
    log(AppLog::kWarning +
        "Another VPN already owns the default route — continuing this session in SOCKS proxy "
        "mode (no full-tunnel takeover). Reconnect later to try TUN mode again.");
    connectSocksFallback();
    return;
  }
  if (!runConnected_ &&
      ++failedStarts_ >= (runElevated_ ? kMaxFailedDaemonStarts : kMaxFailedStarts))
    return giveUpAfterFailedStarts();
  scheduleReconnect();
}

void TunnelManager::giveUpAfterFailedStarts() {
  reconnectAttempt_ = 0;
  fail(lastClientLine_.isEmpty()
           ? L("nv-client ended %d times in a row before it connected, without a message. "
               "Connect to try again",
               failedStarts_)
           : L("nv-client ended %d times in a row before it connected. Its last message: %@",
               failedStarts_, lastClientLine_));
}

void TunnelManager::scheduleReconnect() {
  if (intentionalDisconnect_ || nonRetryableFailure_) return;
  cancelReconnect();
  const int n = reconnectAttempt_;
  if (n >= 2 && deps_.cachedServers) {
    const QString current = config().server;
    for (const QString& s : deps_.cachedServers(config().transport)) {
      if (s != current) {
        storeConfig([&](TunnelConfig& c) { c.server = s; });
        log(AppLog::kRetry + "Trying another server: " + s);
        break;
      }
    }
  }
  const qint64 delay = n > 5 ? kMaxRetryS : std::min<qint64>(qint64(1) << n, kMaxRetryS);
  reconnectAttempt_ = n + 1;
  log(AppLog::kRetry + QStringLiteral("Reconnecting in %1s… (attempt %2)").arg(delay).arg(n + 1));
  setState(TunnelState::failed(QStringLiteral("Reconnecting in %1s…").arg(delay)));
  QPointer<TunnelManager> self(this);
  reconnectWorkItem_ = deps_.scheduler->after(delay * 1000, [self] {
    if (!self) return;
    self->reconnectWorkItem_ = 0;
    if (!self->intentionalDisconnect_) self->startSession();
  });
}

void TunnelManager::connectSocksFallback() {
  auto binary = deps_.findBinary ? deps_.findBinary() : std::nullopt;
  if (!binary) return fail(kNotFound);
  TunnelConfig copy = config();
  copy.mode = "socks";
  startPathMonitor();
  startProcess(copy, *binary);
}

void TunnelManager::startPathMonitor() {
  if (pathMonitor_ || !deps_.pathMonitor) return;
  pathMonitorSkipFirst_ = true;
  pathWasSatisfied_ = true;
  const qint64 start = deps_.scheduler->elapsedMs();
  pathMonitor_ = deps_.pathMonitor();
  if (!pathMonitor_) return;
  QObject::connect(pathMonitor_.get(), &PathMonitor::pathUpdated, this,
                   [this, start](bool satisfied) { onPathUpdate(satisfied, start); });
  pathMonitor_->start();
}

void TunnelManager::onPathUpdate(bool satisfied, qint64 monitorStart) {
  if (pathMonitorSkipFirst_) {
    pathMonitorSkipFirst_ = false;
    return;
  }
  const qint64 now = deps_.scheduler->elapsedMs();
  if (now - monitorStart <= kMonitorSettleMs) return;
  if (connectedAtMs_ && now - *connectedAtMs_ < kConnectedSettleMs) return;
  const bool was = pathWasSatisfied_;
  pathWasSatisfied_ = satisfied;
  if (was || !satisfied || intentionalDisconnect_ || nonRetryableFailure_) return;
  if (state_.is(TunnelState::Kind::connecting)) return;
  reconnectOnNetworkAvailable();
}

void TunnelManager::reconnectOnNetworkAvailable() {
  if (intentionalDisconnect_ || nonRetryableFailure_) return;
  cancelReconnect();
  qint64 delay = kNetworkRestartMs;
  if (elevatedLabel_) {
    log(AppLog::kRetry + "Network changed — waiting for the tunnel to recover on its own");
    delay = kDaemonRecoverMs;
  }
  QPointer<TunnelManager> self(this);
  reconnectWorkItem_ = deps_.scheduler->after(delay, [self] {
    if (!self) return;
    self->reconnectWorkItem_ = 0;
    if (self->intentionalDisconnect_ || self->nonRetryableFailure_) return;
    if (self->state_.is(TunnelState::Kind::connected)) return;
    self->log(AppLog::kRetry + "Network available — reconnecting…");
    if (self->process_) {
      self->restartingSession_ = true;
      QProcess* p = self->process_;
      self->process_ = nullptr;
      self->stopProcess(p, false);
    }
    if (self->elevatedLabel_) {
      QString label = *self->elevatedLabel_;
      self->elevatedLabel_.reset();
      self->stopElevatedTimers();
      self->teardownElevatedDaemon(label);
    }
    if (self->routeConflictKnown_)
      self->connectSocksFallback();
    else
      self->startSession();
  });
}

void TunnelManager::dropSystemProxy() {
  exitIPAsked_ = socksLostEarly_ = false;
  if (!proxyEnabled_) return;
  proxyEnabled_ = false;
  ++proxyRun_;
  if (socksActive_) SystemProxy::disableInBackground();
}

void TunnelManager::fail(const QString& text, bool retryable) {
  log(AppLog::kFailure + text);
  dropSystemProxy();
  nonRetryableFailure_ = !retryable;
  setState(TunnelState::failed(text));
  if (!retryable) {
    cancelReconnect();
    stopPathMonitor();
  }
}

void TunnelManager::rejectExpiredSession() {
  fail(L("Authentication rejected — sign in again"));
  if (!config().token.isEmpty() || config().keySession)
    storeConfig([](TunnelConfig& c) {
      c.token.clear();
      c.keySession = false;
    });
  teardownRunningProcess(false);
  removeHandOverFiles();
  if (onSessionExpired) onSessionExpired();
}

void TunnelManager::rejectRevokedGuest() {
  fail(L("The access shared with you has been revoked. Ask for a new invitation"));
  if (!config().deviceKeyHex.isEmpty())
    storeConfig([](TunnelConfig& c) { c.deviceKeyHex.clear(); });
  teardownRunningProcess(false);
  removeHandOverFiles();
  if (onSessionExpired) onSessionExpired();
}
