// The root daemon's log as the application reads and removes it (TunnelManager's daemon side).
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace daemonlog {

// The log from offset on, when it is this user's own regular file, opened without following a
// link: a log another account made or pointed at is no word of the client's.
std::optional<QByteArray> readOwn(const QString& path, quint64 offset);

// Once every earlier daemon is booted out: their logs in folder, all but label's.
void removeEarlier(const QString& folder, const QString& prefix, const QString& label);

}  // namespace daemonlog
