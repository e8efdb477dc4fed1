// The applets of nv-macemu. Each takes the arguments after the applet name and returns the exit
// status; text goes to io.out / io.err. They reach the kernel only through env.runner (ip, nft),
// so tests can pin the commands they run.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/macemu/iproute.h"

namespace nv::macemu {

using Args = std::vector<std::string>;

int RouteApplet(const Args& args, Env& env, AppletIO& io);
int NetstatApplet(const Args& args, Env& env, AppletIO& io);
int IfconfigApplet(const Args& args, Env& env, AppletIO& io);
int PfctlApplet(const Args& args, Env& env, AppletIO& io);
int NetworksetupApplet(const Args& args, Env& env, AppletIO& io);
int ScutilApplet(const Args& args, Env& env, AppletIO& io);  // no args: the script on io.in
int DscacheutilApplet(const Args& args, Env& env, AppletIO& io);
int KillallApplet(const Args& args, Env& env, AppletIO& io);
// Only `-n IOPMrootDomain -d1 -r`: the power manager's capabilities (state file `power`).
int IoregApplet(const Args& args, Env& env, AppletIO& io);
// `-x -k <zip> <dest>`: unpacks, refusing the whole archive when an entry would land outside
// dest (absolute names, "..", links pointing out, hard links, special files).
int DittoApplet(const Args& args, Env& env, AppletIO& io);
// `--verify [--deep] [--strict] <bundle>` against the vendor key built in, or
// `--sign <seed file> <bundle>` (release packaging and tests).
int CodesignApplet(const Args& args, Env& env, AppletIO& io);
// `<bundle>`: starts Contents/MacOS/<CFBundleExecutable> detached and returns.
int OpenApplet(const Args& args, Env& env, AppletIO& io);
// launchctl bootstrap|print|bootout of system daemons (state file `launchd`).
int LaunchctlApplet(const Args& args, Env& env, AppletIO& io);
// The daemon operations of root's side of the password prompt (adminops.h).
int LaunchctlBootstrapForAccount(const std::string& path, uid_t account, Env& env, AppletIO& io);
// Boots out the label only when launchd's record says it is the account's daemon: 0 when it was,
// 3 when no record names the label, kNotOwner when it is another account's (or no account's).
constexpr int kNotOwner = 150;
int LaunchctlBootoutForAccount(const std::string& label, uid_t account, Env& env, AppletIO& io);
// The account launchd's record says the label's daemon is for; nothing without a record or owner.
std::optional<uid_t> LaunchctlOwner(const std::string& label, Env& env);
// Root's side of the desktop's password prompt (pkexec): the account that approved it.
std::optional<uid_t> PromptAccount();
// osascript -e 'do shell script "..." with administrator privileges': the script as root.
int OsascriptApplet(const Args& args, Env& env, AppletIO& io);
// chown that knows the group wheel.
int ChownApplet(const Args& args, Env& env, AppletIO& io);

}  // namespace nv::macemu
