/*
 * Polls three loopback endpoints on a timer and turns their running totals into rates, histories
 * and site lists. Each tick sends the requests side by side, and their answers may arrive in any
 * order. A usage answer leaves the fastest-growing hosts in pendingTalkers_, and the next accepted
 * bandwidth reading files them with its rates, so the three histories share one index. A
 * generation number, raised by start() and stop(), ties each answer to the run that asked for it.
 */
#include "app/monitor/BandwidthPoller.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <algorithm>

#include "app/core/Preferences.h"
#include "app/monitor/JsonRead.h"
#include "app/monitor/TunnelFacts.h"

namespace {
// A count since the clear; never negative (the client may have forgotten and restarted a site).
qint64 sinceBaseline(qint64 now, qint64 base) {
  qint64 d = 0;
  // A restarted site with 500 now against a baseline of 800 gives 0, not -300; a difference that
  // does not fit the type gives 0 too.
  if (__builtin_sub_overflow(now, base, &d)) return 0;
  return std::max<qint64>(d, 0);
}
}  // namespace

BandwidthPoller::BandwidthPoller(TunnelFacts& tunnel, Scheduler& scheduler, Preferences& prefs,
                                 QObject* parent)
    : QObject(parent),
      tunnel_(tunnel),
      scheduler_(scheduler),
      prefs_(prefs),
      nam_(new QNetworkAccessManager(this)),
      inHistory_(kSamples, 0.0),
      outHistory_(kSamples, 0.0),
      talkersHistory_(kSamples) {
  // The loopback API is never reached through a proxy.
  nam_->setProxy(QNetworkProxy::NoProxy);
}

BandwidthPoller::~BandwidthPoller() {
  // The timer callback holds this object's pointer, so it must not outlive the poller.
  if (timer_) scheduler_.cancel(timer_);
}

void BandwidthPoller::start() {
  // Starting while running changes nothing, so the session's history and baseline survive a
  // repeated call.
  if (timer_) return;
  ++generation_;
  lastTotals_.reset();
  siteBaseline_.reset();
  rawSites_.clear();
  lastSiteTotals_.clear();
  pendingTalkers_.clear();
  resetSession();
  emit changed();
  fetch();
  timer_ = scheduler_.every(kIntervalMs, [this] { fetch(); });
}

void BandwidthPoller::stop(bool persist) {
  if (timer_) scheduler_.cancel(timer_);
  timer_ = 0;
  ++generation_;
  // Has to run before resetSession(), which empties both lists. The sites stored are the published
  // ones, so traffic removed by clearSites() is not stored with them.
  if (persist) UsageHistory::push(sites_, procs_, prefs_, scheduler_.now().toMSecsSinceEpoch());
  status_.reset();
  lastTotals_.reset();
  resetSession();
  lastSiteTotals_.clear();
  pendingTalkers_.clear();
  emit changed();
}

void BandwidthPoller::resetSession() {
  // Refills at the same length, so the charts always get 60 samples and record() can drop one for
  // each it adds.
  inHistory_ = QList<double>(inHistory_.size(), 0.0);
  outHistory_ = QList<double>(outHistory_.size(), 0.0);
  talkersHistory_ = QList<QStringList>(inHistory_.size());
  currentIn_ = currentOut_ = 0;
  sites_.clear();
  procs_.clear();
}

void BandwidthPoller::fetch() {
  // The port is asked for at each tick; while there is none the tick is skipped and the timer
  // keeps running.
  std::optional<int> port = tunnel_.statsPort();
  if (!port) return;
  const quint64 gen = generation_;
  for (const char* path : {"/status", "/bandwidth", "/usage"}) {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(*port);
    url.setPath(QString::fromLatin1(path));
    if (!url.isValid()) continue;
    QNetworkRequest req(url);
    // The timeout of 4 s is longer than the 2 s between ticks, so requests of neighbouring ticks
    // can be open together.
    req.setTransferTimeout(kRequestTimeoutMs);
    QNetworkReply* reply = nam_->get(req);
    QPointer<BandwidthPoller> self(this);
    QString which = QString::fromLatin1(path);
    connect(reply, &QNetworkReply::finished, this, [self, reply, which, gen] {
      // Comes before the generation check so that replies of an earlier run are released too.
      reply->deleteLater();
      if (!self || self->generation_ != gen) return;
      const QByteArray body = reply->readAll();
      // A request that brought no body leaves the last published values in place.
      if (body.isEmpty()) return;
      if (which == QLatin1String("/status"))
        self->applyStatus(body);
      else if (which == QLatin1String("/bandwidth"))
        self->applyBandwidth(body, self->scheduler_.elapsedMs());
      else
        self->applyUsage(body);
    });
  }
}

void BandwidthPoller::applyStatus(const QByteArray& body) {
  std::optional<SessionStatus> s = SessionStatus::decode(body);
  if (!s) return;
  status_ = std::move(s);
  emit changed();
}

void BandwidthPoller::applyBandwidth(const QByteArray& body, qint64 atMs) {
  using namespace monitorjson;
  std::optional<nlohmann::json> doc = parse(body);
  if (!doc || !doc->is_object()) return;
  quint64 in = 0, out = 0;
  // Both counts must be readable before record() runs; a half-read answer would otherwise store a
  // false total.
  try {
    in = integer<quint64>(required(*doc, "bytesIn"));
    out = integer<quint64>(required(*doc, "bytesOut"));
  } catch (const Unreadable&) {
    return;
  }
  record(in, out, atMs);
}

void BandwidthPoller::record(quint64 bytesIn, quint64 bytesOut, qint64 atMs) {
  const Totals now{bytesIn, bytesOut, atMs};
  // The first reading has nothing to be compared with and only sets the reference, so rates begin
  // with the second.
  if (!lastTotals_) {
    lastTotals_ = now;
    return;
  }
  const Totals prev = *lastTotals_;
  // Replaced before the checks below, so the next rate is measured from this reading even when
  // this one is rejected.
  lastTotals_ = now;
  // A counter that went backwards (a new client process) only gives a new reference.
  if (bytesIn < prev.in || bytesOut < prev.out) return;
  const double dt = static_cast<double>(atMs - prev.atMs) / 1000.0;
  // Also keeps a zero or negative interval out of the division. A normal step of 4096 bytes in
  // 2000 ms gives 2048 bytes per second.
  if (dt <= 0.2) return;
  currentIn_ = static_cast<double>(bytesIn - prev.in) / dt;
  currentOut_ = static_cast<double>(bytesOut - prev.out) / dt;
  inHistory_.removeFirst();
  inHistory_.append(currentIn_);
  outHistory_.removeFirst();
  outHistory_.append(currentOut_);
  talkersHistory_.removeFirst();
  talkersHistory_.append(pendingTalkers_);
  emit changed();
}

void BandwidthPoller::applyUsage(const QByteArray& body) {
  std::optional<UsageSnapshot> snap = UsageSnapshot::decode(body);
  if (!snap) return;
  // Growth is measured on the client's own totals, before any baseline, so clearing the list does
  // not disturb the talkers.
  noteTalkers(snap->sites);
  rawSites_ = snap->sites;
  procs_ = snap->procs;
  sortByTraffic(procs_);
  publishSites();
}

void BandwidthPoller::noteTalkers(const QList<UsageSite>& sites) {
  struct Growth {
    QString host;
    qint64 growth;
  };
  QList<Growth> grew;
  QHash<QString, qint64> totals;
  for (const UsageSite& s : sites) {
    const qint64 total = s.total();
    qint64 growth = 0;
    // A host not in the last snapshot counts from 0, so its whole total is growth. If a goes from
    // 100 to 400 and b from 50 to 900, b with 850 comes before a with 300.
    if (__builtin_sub_overflow(total, lastSiteTotals_.value(s.host, 0), &growth)) growth = 0;
    if (growth > 0) grew.append({s.host, growth});
    totals.insert(s.host, total);
  }
  std::stable_sort(grew.begin(), grew.end(),
                   [](const Growth& a, const Growth& b) { return a.growth > b.growth; });
  // Replaced, not merged: a host missing from this snapshot counts from 0 again when it returns.
  lastSiteTotals_ = totals;
  pendingTalkers_.clear();
  for (qsizetype i = 0; i < grew.size() && i < kMaxTalkers; ++i) pendingTalkers_ << grew[i].host;
}

void BandwidthPoller::publishSites() {
  QList<UsageSite> list;
  if (!siteBaseline_) {
    list = rawSites_;
  } else {
    for (const UsageSite& s : rawSites_) {
      const QPair<qint64, qint64> base = siteBaseline_->value(s.host, {0, 0});
      const qint64 in = sinceBaseline(s.bytesIn, base.first);
      const qint64 out = sinceBaseline(s.bytesOut, base.second);
      // After a clear, sites without new traffic are left out. A baseline of 1000 in and 200 out
      // against 1500 and 200 now publishes 500 and 0.
      if (addCounts(in, out) > 0)
        list.append(UsageSite{s.host, in, out, s.lastSeen, std::nullopt, std::nullopt});
    }
  }
  sortByTraffic(list);
  sites_ = list;
  emit changed();
}

void BandwidthPoller::clearSites() {
  QHash<QString, QPair<qint64, qint64>> base;
  // Takes the raw totals, not the published ones, so a second clear simply moves the baseline
  // forward. The process list is not affected.
  for (const UsageSite& s : rawSites_) base.insert(s.host, {s.bytesIn, s.bytesOut});
  siteBaseline_ = base;
  publishSites();
}
