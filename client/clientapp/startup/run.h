// The client's entry: Run installs the argument list and a fresh option set, then runClient
// loads the configuration file, parses the options, runs a one-shot mode or starts the client
// and hands over to its mode. The result is the process's result: main turns an error into one
// fatal log line and exit status 1.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "client/clientapp/startup/options.h"
#include "client/clientapp/startup/services.h"
#include "client/config/flagset.h"
#include "common/error.h"

namespace nv::clientapp {

// Where the entry reads its environment and writes what it prints (usage listing, parse
// errors and the -gen-cert summary); the process's own by default.
struct RunEnv {
  GetenvFunc getenv;
  // Removes a variable once read, so that the secrets it may hold reach no program the client
  // starts (ip, nft, nv-macemu). Absent: nothing is removed.
  std::function<void(const char* name)> unsetenv;
  std::ostream* out = nullptr;  // standard output
  std::ostream* err = nullptr;  // standard error
};
RunEnv ProcessEnv();

// args absent: the process's own arguments after the program name.
Error Run(std::optional<std::vector<std::string>> args = std::nullopt);
Error RunWith(std::optional<std::vector<std::string>> args, const Services& services,
              const RunEnv& env);

// Reads the argument list and option set that Run installed.
Error runClient(const Services& services, const RunEnv& env);

// The option set of the latest Run and the values it parsed (null before the first Run).
config::FlagSet* CommandLine();
Options* CurrentOptions();

// The start-up after the options are parsed (steps of the sequence from the renewed-token
// path to the mode dispatch).
Error startClient(StartupState& st, const Services& svc, const RunEnv& env);

// A line the entry logs right after the fatal line, so that whoever reads the log learns what
// the ended run left in force (empty: nothing). Set by the TUN run before it returns.
std::string FatalNote();
void SetFatalNote(std::string note);
// Lines of the program's own text (never outside text) that the entry writes as they are, each
// ending in a line feed, after the fatal line: a one-shot mode's instructions that a single log
// line would run together. Empty: none.
std::string FatalTail();
void SetFatalTail(std::string lines);

// The platform check of TAP mode: always the refusal on this platform.
Error checkTAPSupported();
// TUN mode's device is "utun" and a number (empty: any free one); the error names a free one.
Error checkTunDevName(const std::string& name);
// The lowest utunN no interface has now: the device a start without -tun-dev asks for.
std::string firstFreeUtun();

}  // namespace nv::clientapp
