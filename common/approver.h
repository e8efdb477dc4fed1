// Who approved this run as root.
#pragma once

#include <sys/types.h>

#include <optional>

namespace nv {

// The account whose approval runs this process as root: the password prompt (pkexec) says which
// in PKEXEC_UID, sudo in SUDO_UID, asked in that order; nullopt when neither names one in
// decimal digits.
std::optional<uid_t> ApprovingAccount();

}  // namespace nv
