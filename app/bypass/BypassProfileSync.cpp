/*
 * Carries each wish to synchronise, from start-up, a timer tick or a changed book, through
 * syncSoon(), which keeps one pending run, to sync(), which sends the book and writes the answer
 * back to the preferences. seen_ filters out configuration changes that leave the book alone, and
 * lastSynced_ filters out the book that sync() has just adopted itself.
 */
#include "app/bypass/BypassProfileSync.h"

#include <QPointer>

#include "app/core/AppLog.h"
#include "app/core/PreferencesManager.h"

BypassProfileSync::BypassProfileSync(PreferencesManager& prefs, Scheduler& scheduler,
                                     Exchange exchange, QObject* parent)
    : QObject(parent), prefs_(prefs), scheduler_(scheduler), exchange_(std::move(exchange)) {
  if (!exchange_) exchange_ = &AccessAPIService::syncBypassProfiles;
}

BypassProfileSync& BypassProfileSync::shared() {
  static BypassProfileSync* instance =
      new BypassProfileSync(PreferencesManager::shared(), QtScheduler::shared());
  return *instance;
}

void BypassProfileSync::start() {
  if (started_) return;
  started_ = true;
  connect(&prefs_, &PreferencesManager::configWillChange, this,
          [this](const TunnelConfig& next) { bookMayHaveChanged(next.bypassSyncBook()); });
  QPointer<BypassProfileSync> self(this);
  timer_ = scheduler_.every(kTickMs, [self] {
    if (self) self->syncSoon(kSoonMs);
  });
  syncSoon(kStartMs);
  // The subscription hands over the current book on a later turn; with nothing synced yet it
  // replaces the start delay with the short one.
  scheduler_.after(0, [self] {
    if (self) self->bookMayHaveChanged(self->prefs_.config().bypassSyncBook());
  });
}

void BypassProfileSync::bookMayHaveChanged(const BypassSyncBook& book) {
  if (seen_ && *seen_ == book) return;
  seen_ = book;
  if (!lastSynced_ || *lastSynced_ != book) syncSoon(kSoonMs);
}

void BypassProfileSync::syncSoon(qint64 ms) {
  scheduler_.cancel(pending_);
  QPointer<BypassProfileSync> self(this);
  pending_ = scheduler_.after(ms, [self] {
    if (!self) return;
    // Cleared before sync(), which may book a new run itself; clearing afterwards would lose that
    // run's id.
    self->pending_ = 0;
    self->sync();
  });
}

QCoro::Task<void> BypassProfileSync::sync() {
  const TunnelConfig start = prefs_.config();
  // A run that falls due during an exchange is dropped, not queued: the comparison with sent after
  // the answer catches a change made meanwhile.
  if (running_ || !start.hasSession()) co_return;
  const BypassSyncBook sent = start.bypassSyncBook();
  running_ = true;
  QPointer<BypassProfileSync> self(this);
  AccessResult<BypassSyncAnswer> r = co_await exchange_(
      start.effectiveAuthURL(), start.token.trimmed(), sent, start.tlsSkipVerify);
  // The object may have been destroyed during the wait, so no member may be touched before this
  // check.
  if (!self) co_return;
  if (!r) {
    AppLog::appendToLogFile(QStringLiteral("bypass profiles: sync: ") +
                            r.error().errorDescription());
  } else {
    // Read again, since other settings may have changed during the wait, and writing back start
    // would undo them.
    TunnelConfig n = prefs_.config();
    if (n.bypassSyncBook() != sent) {
      syncSoon(kSoonMs);
    } else {
      const BypassSyncAnswer& a = r.value();
      const bool listChanged = n.applyBypassSync(a.profiles);
      // Must come before setConfig(): that announces the new book to bookMayHaveChanged(), which
      // would book another exchange if it did not find the same book here.
      lastSynced_ = n.bypassSyncBook();
      const std::optional<QString> country =
          a.country ? std::optional<QString>(a.country->toUpper()) : std::nullopt;
      const bool baseOrCountry = n.bypassBaseLists != a.base || n.bypassCountry != country;
      if (a.base) n.bypassBaseLists = a.base;
      n.bypassCountry = country;
      const bool editOrSuggested =
          n.bypassCanEditBase != a.canEditBase || n.bypassSuggested != a.suggested;
      n.bypassCanEditBase = a.canEditBase;
      n.bypassSuggested = a.suggested;
      if (n.bypassSyncBook() != sent || listChanged || baseOrCountry || editOrSuggested) {
        prefs_.setConfig(n);
        AppLog::appendToLogFile(QStringLiteral("bypass profiles: synced with the account (%1)")
                                    .arg(n.bypassProfileNames().size()));
      }
    }
  }
  running_ = false;
  emit finished();
}
