// State files: trusted only as regular files owned by the effective user (never through a
// link), and replaced whole by a fresh file renamed into place instead of being written through
// whatever sits at the path.
//
// Root's crash-recovery records live in a folder only root can create into (kRecordsDir): in a
// folder every account can write to, another account could hold the name first (a folder, a
// file of its own) and keep a record from being written. Earlier clients kept them in /tmp; those
// names are still read and removed, under the same owner rules, so that a crash across an
// upgrade is cleaned up, and whatever another account put there is ignored.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace nv::tun {

inline constexpr const char* kRecordsDir = "/run/norvane-tunnel";

// Where one record lives, and the name an earlier client used for it (empty: none).
struct StateRecord {
  std::string path;
  std::string legacy;
  StateRecord() = default;
  StateRecord(std::string p, std::string l = {}) : path(std::move(p)), legacy(std::move(l)) {}
  StateRecord(const char* p) : path(p) {}
};

std::optional<std::string> ReadOwnedFile(const std::string& path);
Error ReplaceFile(const std::string& path, const std::string& data, unsigned mode);
void RemoveStateFile(const std::string& path);

// The records folder: created 0700 when missing; trusted only as a directory (not a link) of
// the effective user that no one else can write to.
Error EnsureRecordsDir(const std::string& dir);

// The record, else its earlier name; absent when neither is a file of our own.
std::optional<std::string> ReadOwnedFile(const StateRecord& r);
// Writes the record in its folder (made and checked first); the earlier name is left alone.
Error ReplaceFile(const StateRecord& r, const std::string& data, unsigned mode);
// Removes the record and, when it is a file of our own, its earlier name.
void RemoveStateFile(const StateRecord& r);
// Whether the record or its earlier name is a regular file of our own.
bool RecordOwnedByUs(const StateRecord& r);

}  // namespace nv::tun
