// Reading the files another account hands to a root client (token, device key, identity key).
//
// The application writes them in the user's folder and starts the client as root with their
// paths. Read naively, a link planted at such a path (or in a folder on the way to it) would
// have root read any file on the system and send its content to the user's server. So as root
// the file must be reached without a link that another account owns, must not itself be a link,
// must be a regular file, and must belong to root or to the owner of the folder that holds it
// (the account that wrote it there). As any other user the kernel's own checks are enough.
#pragma once

#include <string>

#include "common/error.h"

namespace nv::auth {

// Opens path for reading (O_CLOEXEC, never blocking on a FIFO or a device) under the rules
// above; the descriptor belongs to the caller. A missing file gives the open error with errno
// ENOENT, so callers can tell it apart. A folder is opened (reading it fails as it would
// anyway), any other thing that is not a regular file is refused. Refusals read "<path>: <reason>" and say what to give.
Result<int> OpenHandOverFile(const std::string& path);

// The whole content of such a file, at most max bytes ("read <path>: file too large").
Result<std::string> ReadHandOverFile(const std::string& path, size_t max);

// Opens a folder (O_PATH) for files to be made or changed in it, walked from the top one
// component at a time with O_NOFOLLOW|O_DIRECTORY: a link on the way is followed only when root
// made it, so a folder of the user's swapped for a link to someone else's is refused.
Result<int> OpenFolderNoFollow(const std::string& dir);

// The same rules with an explicit decision of whether to apply root's checks (tests).
Result<int> OpenHandOverFile(const std::string& path, bool strict);

}  // namespace nv::auth
