// What an administrator's approval through the desktop's password prompt grants: the
// application's own operations on its tunnel daemon, never a shell. Root's side parses the
// script text the application composes into one of these operations, checks it, and carries it
// out itself.
//   - start: boot out every earlier daemon of the application, install a daemon list that the
//     asking account wrote, and start it;
//   - stop: boot one daemon out and remove its list.
// The list must name the canonical root-owned nv-client with only the options the application
// passes, the tunnel's secrets as its only environment, and a log that is a file of the asking
// account in a folder of its own. nv-client is told that account (-account-uid), so that every
// file named by the list is read and written with the account's rights, never root's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <variant>

#include "common/error.h"
#include "platform/macemu/iproute.h"
#include "platform/macemu/plist.h"

namespace nv::macemu {

struct StartDaemonOp {
  std::string daemons_dir, temp_list, installed_list, digest;
};
struct StopDaemonOp {
  std::string label, installed_list;
};
using AdminOp = std::variant<StartDaemonOp, StopDaemonOp>;

// The operation a script of the application's spells, or why the text is none of them.
Result<AdminOp> ParseAdminOp(const std::string& script);

// "ip.kelmar.norvanetunnel.tun." and an upper-case UUID.
bool IsDaemonLabel(const std::string& label);

// The folder of system daemon lists: the machine's setting NV_MACEMU_LAUNCHDAEMONS, else
// /Library/LaunchDaemons.
std::string DaemonsDir();

// Whether a daemon list may run for the account (program, options, environment); the log is
// checked where it is opened.
Error CheckDaemonListForAccount(const DaemonList& list);

// Carries out the operation for the account that approved it; osascript's output and status.
int RunAdminOpForAccount(const AdminOp& op, uid_t account, Env& env, AppletIO& io);

// The log of a daemon started for the account: a regular file of the account's with one name,
// in a folder of the account's that no one else may write to, opened (created when missing)
// with the account's rights for appending.
Result<int> OpenLogForAccount(const std::string& path, uid_t account);

// Opens name in the folder dfd for appending (created with mode when missing) the way root opens
// a log another account could have prepared: never through a link, never a pipe or a device,
// only a regular file with one name whose owner owner_ok accepts (else the error says
// not_owner). The error's message is why, without the path.
Result<int> OpenLogIn(int dfd, const std::string& name, mode_t mode,
                      const std::function<bool(uid_t)>& owner_ok, const std::string& not_owner);

}  // namespace nv::macemu
