/*
 * Asks a list of bases for the update manifest and publishes what the first 200 answer says.
 * start(), its repeating timer and the first remember() launch check() without awaiting it.
 * check() gets its addresses from bases(), lets parse() read the answer and urgencyFor() rate it,
 * and signals only what changed. The time an update was first seen is kept in the preferences, and
 * the seven days are counted from there.
 */
#include "app/update/UpdateChecker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include "app/bootstrap/Bootstrap.h"
#include "app/bootstrap/SharedSession.h"
#include "app/core/Preferences.h"
#include "app/update/AppBundle.h"

namespace {

constexpr qint64 kOutdatedWarnSecs = 604800;  // 7 days

QString trimSlashes(QString s) {
  while (s.startsWith(u'/')) s.remove(0, 1);
  while (s.endsWith(u'/')) s.chop(1);
  return s;
}

// A task nobody awaits: it has started already, and a task dropped before its end runs on
// and frees itself when done.
void detach(QCoro::Task<void>&&) {}

}  // namespace

UpdateChecker::Deps UpdateChecker::defaultDeps() {
  Deps d;
  d.prefs = &Preferences::standard();
  d.now = [] { return QDateTime::currentDateTimeUtc(); };
  d.ownBuild = [] { return AppBundle::ownBuild(); };
  d.bootstrapBases = [] { return Bootstrap::updateBases(); };
  d.http = [](HttpRequest req) -> QCoro::Task<HttpResult> {
    co_return co_await httpExchange(sharedSession(), std::move(req), HttpOptions{});
  };
  d.startRepeating = [](std::chrono::seconds interval, std::function<void()> fire) {
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(interval);
    // The timer is its own context object: destroying the returned object ends the calls.
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(fire));
    timer->start();
    return std::unique_ptr<QObject>(std::move(timer));
  };
  return d;
}

UpdateChecker::UpdateChecker(Deps deps, QObject* parent)
    : QObject(parent), deps_(std::move(deps)) {}
UpdateChecker::~UpdateChecker() = default;

UpdateChecker& UpdateChecker::shared() {
  // Created at first use and never deleted, so it is not torn down among the other statics at
  // exit.
  static auto* instance = new UpdateChecker(defaultDeps());
  return *instance;
}

void UpdateChecker::setInstalling(bool on) {
  if (installing_ == on) return;
  installing_ = on;
  emit installingChanged();
}

void UpdateChecker::start() {
  detach(check());
  timer_.reset();
  timer_ = deps_.startRepeating(kInterval, [this] { detach(check()); });
}

QStringList UpdateChecker::bases() const {
  QStringList out;
  if (auto remembered = deps_.prefs->string(kBaseKey)) out.append(trimSlashes(*remembered));
  for (const QString& b : deps_.bootstrapBases())
    if (!out.contains(b)) out.append(b);
  return out;
}

QCoro::Task<void> UpdateChecker::check() {
  for (const QString& base : bases()) {
    QUrl url(base + QStringLiteral("/v1/update/macos"), QUrl::StrictMode);
    // A base without a scheme makes a valid but relative URL, hence the second test.
    if (!url.isValid() || url.scheme().isEmpty()) continue;
    HttpRequest req;
    req.url = url;
    req.timeout = std::chrono::seconds(15);
    HttpResult res = co_await deps_.http(std::move(req));
    if (!res.ok() || res->status != 200) continue;
    const qint64 own = deps_.ownBuild();
    // This base has now decided. A 200 body that parse() rejects counts as no update and withdraws
    // one published earlier.
    std::optional<Available> found = parse(res->body, own);
    Urgency u = urgencyFor(found, own);
    if (urgency_ != u) {
      // Set and signalled before available_, so a slot called directly from here still reads the
      // previous available().
      urgency_ = u;
      emit urgencyChanged();
    }
    if (available_ != found) {
      available_ = found;
      emit availableChanged();
    }
    co_return;
  }
}

// Rates the update and keeps the mark of its first sighting. With own build 100, a minimum of 101
// is critical and version 103 warns at once; version 102 stays info until the mark is 604800
// seconds old.
UpdateChecker::Urgency UpdateChecker::urgencyFor(const std::optional<Available>& a, qint64 own) {
  Preferences& prefs = *deps_.prefs;
  if (!a) {
    prefs.remove(kOutdatedSinceKey);
    return Urgency::info;
  }
  const QDateTime now = deps_.now();
  // Written before the returns below, so the days count from the first sighting whatever the
  // urgency; a later sighting leaves the mark alone.
  if (prefs.value(kOutdatedSinceKey).isUndefined())
    prefs.setValue(kOutdatedSinceKey, now.toUTC().toString(Qt::ISODateWithMs));
  if (own < a->minVersionCode) return Urgency::critical;
  if (a->versionCode - own >= 3) return Urgency::warn;
  auto stored = prefs.string(kOutdatedSinceKey);
  QDateTime since = stored ? QDateTime::fromString(*stored, Qt::ISODateWithMs) : QDateTime();
  if (!since.isValid()) return Urgency::info;
  return since.secsTo(now) >= kOutdatedWarnSecs ? Urgency::warn : Urgency::info;
}

std::optional<UpdateChecker::Available> UpdateChecker::parse(const QByteArray& body,
                                                             qint64 ownBuild) {
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(body, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  auto integer = [](const QJsonValue& v) -> std::optional<qint64> {
    if (!v.isDouble()) return std::nullopt;
    double d = v.toDouble();
    // JSON numbers arrive as doubles; 101.5 becomes 101 on the way through qint64, differs and is
    // refused.
    if (d != static_cast<double>(static_cast<qint64>(d))) return std::nullopt;
    return static_cast<qint64>(d);
  };
  auto code = integer(o.value("versionCode"));
  QJsonValue name = o.value("versionName"), urlText = o.value("url");
  if (!code || !name.isString() || !urlText.isString()) return std::nullopt;
  QUrl url(urlText.toString(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != u"https") return std::nullopt;
  // An own build of 0 means unknown, and then nothing is offered.
  if (ownBuild <= 0 || ownBuild >= *code) return std::nullopt;
  Available a{name.toString(), *code, url, std::nullopt,
              integer(o.value("minVersionCode")).value_or(0)};
  if (QJsonValue s = o.value("sha256"); s.isString() && !s.toString().isEmpty())
    a.sha256 = s.toString();
  return a;
}

void UpdateChecker::remember(const QString& base) {
  const QString trimmed = base.trimmed();
  if (trimmed.isEmpty()) return;
  // Must be read before the write below, after which there is always a stored base.
  const bool hadOne = deps_.prefs->string(kBaseKey).has_value();
  deps_.prefs->setValue(kBaseKey, trimmed);
  if (!hadOne) detach(check());
}
