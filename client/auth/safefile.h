// Writing secret files (keys, tokens) in folders that may belong to someone else.
//
// In TUN mode the client runs as root and writes into the user's folder. A plain
// open(O_CREAT|O_TRUNC) there would follow a symbolic link or write through a hard link that
// the folder's owner planted, clobbering any file on the system. These helpers never follow
// the last path component: the new content goes to a fresh file made with O_EXCL|O_NOFOLLOW in
// the same folder, gets its mode and owner through the open descriptor, and is renamed over
// the old entry (which replaces a link rather than its target).
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

#include "common/error.h"

namespace nv::auth {

struct WriteOptions {
  mode_t mode = 0600;
  // When the process runs as root and the folder that holds the file belongs to another user,
  // the file is given to that folder's owner and group (on the open descriptor).
  bool give_to_dir_owner = false;
};

// Replaces the whole content of path with data. On failure the old file is untouched and no
// temporary file is left behind. Errors read "open <path>: ...", "write <path>: ...", and so on.
Error WriteFileNoFollow(const std::string& path, std::span<const uint8_t> data,
                        WriteOptions opts = {});

// Only when the effective user is root: gives the existing regular file at path to the owner
// (and group) of its folder, unless that folder belongs to root. A symbolic link at path is
// refused rather than followed. Failures name the operation: "chown <path>: <reason>".
Error ChownToDirOwner(const std::string& path);

}  // namespace nv::auth
