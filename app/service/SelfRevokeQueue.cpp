/*
 * Sends queued revocation records to the service and rewrites the stored list as each one is
 * settled. The preferences value is the only copy of the queue: adding, listing and delivering all
 * read it afresh, and save() replaces it whole. deliver() raises a flag and starts the coroutine
 * run(), which walks a snapshot of the list, sends one record at a time and sleeps between passes.
 */
#include "app/service/SelfRevokeQueue.h"

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "app/core/Preferences.h"
#include "app/service/AuthService.h"
#include "app/service/AuthServiceV2.h"

namespace {

constexpr auto kTimeout = std::chrono::seconds(15);

bool deliveringFlag = false;
std::chrono::milliseconds retryPause = std::chrono::seconds(300);
std::function<void(int)> passObserver;

// A refusal settles a record as well as a success: 200, 404 and 410 give true, while 429 and 503
// give false and leave the record for the next pass.
bool taken(int status) { return status >= 200 && status <= 499 && status != 429; }

// One record to the service; true when it counts as delivered.
QCoro::Task<bool> sendOne(PendingSelfRevoke item, QString server, bool tls, QString port,
                          bool tlsSkipVerify) {
  QUrl url(AuthService::serviceBaseURL(server, tls, port) +
               QStringLiteral("/access/devices/self/revoke"),
           QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) co_return false;
  HttpRequest req = authv2::jsonPost(url, item.toJson(), kTimeout);
  HttpResult res = co_await AuthService::send(std::move(req), tlsSkipVerify, false);
  co_return res.ok() && taken(res->status);
}

// Takes its strings by value because later passes use them long after deliver() has returned.
QCoro::Task<> run(QString server, bool tls, QString port, bool tlsSkipVerify) {
  for (;;) {
    const QList<PendingSelfRevoke> pass = SelfRevokeQueue::pending();
    for (const PendingSelfRevoke& item : pass) {
      if (!co_await sendOne(item, server, tls, port, tlsSkipVerify)) continue;
      // Read again: a record added while the request ran must not be lost.
      QList<PendingSelfRevoke> now = SelfRevokeQueue::pending();
      // Matches by equality, not position, so it still removes the right record if the list
      // changed during the request.
      now.removeAll(item);
      SelfRevokeQueue::save(now);
    }
    const int left = static_cast<int>(SelfRevokeQueue::pending().size());
    // Cleared before the observer is called, so an observer that queues a new record can start a
    // new task through deliver().
    if (left == 0) deliveringFlag = false;
    if (passObserver) passObserver(left);
    if (left == 0) co_return;
    co_await QCoro::sleepFor(retryPause);
  }
}

}  // namespace

QList<PendingSelfRevoke> SelfRevokeQueue::pending() {
  std::optional<QByteArray> data = Preferences::standard().data(kPreferenceKey);
  if (!data) return {};
  QJsonDocument doc = QJsonDocument::fromJson(*data);
  if (!doc.isArray()) return {};
  QList<PendingSelfRevoke> out;
  for (const QJsonValue& v : doc.array()) {
    std::optional<PendingSelfRevoke> r =
        v.isObject() ? PendingSelfRevoke::fromJson(v.toObject()) : std::nullopt;
    if (!r) return {};  // one bad element: the value does not decode as a list of records
    out << *r;
  }
  return out;
}

void SelfRevokeQueue::save(const QList<PendingSelfRevoke>& list) {
  QJsonArray a;
  for (const PendingSelfRevoke& r : list) a.append(r.toJson());
  Preferences::standard().setData(kPreferenceKey, QJsonDocument(a).toJson(QJsonDocument::Compact));
}

void SelfRevokeQueue::add(const PendingSelfRevoke& item) {
  QList<PendingSelfRevoke> list = pending();
  if (!list.contains(item)) list << item;
  save(list);
}

void SelfRevokeQueue::deliver(QString server, bool tls, QString authProxyPort, bool tlsSkipVerify) {
  if (deliveringFlag || pending().isEmpty()) return;
  // Raised before run(), which starts executing inside this call and clears the flag itself.
  deliveringFlag = true;
  // Runs on its own; the task object may go, the coroutine keeps running until it ends.
  run(std::move(server), tls, std::move(authProxyPort), tlsSkipVerify);
}

bool SelfRevokeQueue::delivering() { return deliveringFlag; }

void SelfRevokeQueue::setRetryPause(std::chrono::milliseconds pause) { retryPause = pause; }

void SelfRevokeQueue::setPassObserver(std::function<void(int)> observer) {
  passObserver = std::move(observer);
}
