// A JSON document in the state folder, held under an exclusive lock from load to save, so that
// applet processes that run at the same time never lose each other's changes. The file is
// replaced whole (never written through a link); unreadable content counts as empty.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace nv::macemu {

class LockedJSON {
 public:
  // Takes the lock of state_dir/<name>.lock (creating the folder, mode 0700) and reads
  // state_dir/<name>.json. ok() is false when the folder or lock cannot be had.
  LockedJSON(const std::string& state_dir, const std::string& name);
  ~LockedJSON();
  LockedJSON(const LockedJSON&) = delete;
  LockedJSON& operator=(const LockedJSON&) = delete;

  Error status() const { return err_; }
  nlohmann::ordered_json& doc() { return doc_; }
  Error Save();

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

}  // namespace nv::macemu
