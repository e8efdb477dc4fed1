// The self-revocations that sign-out could not deliver, kept in the preferences under
// "pending_self_revokes" (a JSON array of records, oldest first) until the service took them.
//
// Main thread only. At most one delivery task runs at a time; it passes over the queue, and
// while records remain it waits (300 s) and passes again, for as long as the program runs.
// The queue outlives the program; the running task does not, so the next start's deliver()
// begins anew.
#pragma once

#include <QList>
#include <chrono>
#include <functional>

#include "app/core/PendingSelfRevoke.h"

class SelfRevokeQueue {
 public:
  static inline const QString kPreferenceKey = QStringLiteral("pending_self_revokes");

  // The stored list; empty when missing or not an array of records.
  static QList<PendingSelfRevoke> pending();
  // Appends item unless an equal record is queued; stores the list either way.
  static void add(const PendingSelfRevoke& item);
  // Starts a delivery task with these values unless one runs or the queue is empty.
  static void deliver(QString server, bool tls, QString authProxyPort, bool tlsSkipVerify);
  // Whether a delivery task runs.
  static bool delivering();

  // The pause between passes (300 s); tests shorten it.
  static void setRetryPause(std::chrono::milliseconds pause);
  // Told the number of records left after every pass (tests wait for it instead of a clock).
  static void setPassObserver(std::function<void(int left)> observer);

  // Replaces the stored list.
  static void save(const QList<PendingSelfRevoke>& list);
};
