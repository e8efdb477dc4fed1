// Whose rights the client uses for the files named on its command line.
//
// Root's side of the administrator prompt starts the client as root for the tunnel, on behalf of
// the account that asked (-account-uid). Every file that account hands over (token, keys,
// certificates) or gets back (the renewed token) is then read and written with that account's
// rights, not root's: through them root can reach nothing the account could not reach itself.
// The rights are switched per thread (file-system user and group ids and the supplementary
// groups), only around the file operation, so the rest of the process keeps running as root.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "common/error.h"

namespace nv::auth {

// Records the account (its primary group and supplementary groups are looked up now). Called
// once at start-up; an unknown account is an error.
Error SetFilesAccount(uid_t uid);
std::optional<uid_t> FilesAccount();
// The account a run is for, whose own everything root keeps on its behalf is (the server list
// from discovery, the resolver cache): the files account when set, else the account whose
// approval started the run (PKEXEC_UID, then SUDO_UID), else the real user.
uid_t AskingAccount();
// Forgets it (tests).
void ClearFilesAccount();

// While alive, this thread's file accesses run with the account's rights, when one is set and
// the process runs as root; otherwise it does nothing. Nested scopes are fine.
class AsFilesAccount {
 public:
  AsFilesAccount();
  ~AsFilesAccount();
  AsFilesAccount(const AsFilesAccount&) = delete;
  AsFilesAccount& operator=(const AsFilesAccount&) = delete;
  // The switch failed: the caller must not touch the file as root instead.
  const Error& error() const { return err_; }

 private:
  bool switched_ = false;
  Error err_;
  std::vector<gid_t> saved_;  // the thread's own supplementary groups
};

// This thread is inside an AsFilesAccount scope that switched: files it makes are the account's
// already, and root's hand-over of files to their folder's owner does not apply.
bool ActingAsFilesAccount();

}  // namespace nv::auth
