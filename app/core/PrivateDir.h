// Folders that only this user can enter, for files that root or another local program reads
// back: the daemon's property list (it carries the tunnel key and names what root runs), the
// single-instance socket and lock. A folder at a fixed name in a shared place is never trusted
// as it stands: another account may have made it first.
#pragma once

#include <QString>
#include <optional>

namespace PrivateDir {

// Why `dir` is not this user's own (checked with lstat, the link itself not followed: a real
// folder, owned by the effective user, no access for group or others), or nothing when it is.
std::optional<QString> whyNotPrivate(const QString& dir);

// The user's runtime folder ($XDG_RUNTIME_DIR) when it passes the check; nothing otherwise.
std::optional<QString> runtimeDir();

// `dir` made (mode 0700) when missing, then checked; nothing when it is not private.
std::optional<QString> made(const QString& dir);

// A new folder of this user under `parent`, made with mkdtemp (so no one can have made it
// first), with `prefix` and six random characters as its name; nothing when that fails.
std::optional<QString> makeTemporary(const QString& parent, const QString& prefix);

}  // namespace PrivateDir
