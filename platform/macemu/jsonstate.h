// A JSON document in the state folder, held under an exclusive lock from load to save, so that
// applet processes that run at the same time never lose each other's changes. The file is
// replaced whole (never written through a link); unreadable content counts as empty.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace nv::macemu {

class LockedJSON {
 public:
  // Takes the lock of state_dir/<name>.lock (creating the folder, mode dir_mode) and reads
  // state_dir/<name>.json. ok() is false when the folder or lock cannot be had.
  LockedJSON(const std::string& state_dir, const std::string& name, mode_t dir_mode = 0700);
  ~LockedJSON();
  LockedJSON(const LockedJSON&) = delete;
  LockedJSON& operator=(const LockedJSON&) = delete;

  Error status() const { return err_; }
  nlohmann::ordered_json& doc() { return doc_; }
  // Replaces the file with the document, the new file of the given mode.
  Error Save(mode_t mode = 0600);

 private:
  std::string path_;
  int lock_ = -1;
  Error err_;
  nlohmann::ordered_json doc_ = nlohmann::ordered_json::object();
};

// Writes data into path in place (truncating), as resolv.conf may be a bind mount that a
// rename could not replace.
Error WriteInPlace(const std::string& path, const std::string& data);
std::string ReadFileText(const std::string& path, bool* ok = nullptr);

// Reads state_dir/<name>.json without the lock, for a reader that may not take it (another
// account): whole files only ever replace it. The file must be a regular file of root or the
// caller, not a link; ENOENT when there is none. An object, or an error.
Result<nlohmann::ordered_json> ReadStateJSON(const std::string& state_dir, const std::string& name);

}  // namespace nv::macemu
