// CommandRunner: the one way the client starts an external program. A command is an argument
// vector (never a shell line), runs with a timeout, and its error texts follow Go's os/exec
// ("exit status 1", "signal: killed", `exec: "x": executable file not found in $PATH`) because
// callers put them into messages that log readers match.
//
// ExecRunner runs programs for real. On Linux it sends the macOS tools the client drives
// (ifconfig, route, netstat, pfctl, ...) to the nv-macemu multi-call program. FakeRunner
// (fake_runner.h) records calls and replays scripted output for tests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/rt/time.h"

namespace nv::platform {

enum class OutputMode {
  kCombined,  // standard output and standard error interleaved into one buffer
  kStdout,    // standard output only; standard error is discarded
};

struct Command {
  std::string name;                       // program name or path, as the caller knows it
  std::vector<std::string> args;          // arguments after the program name
  std::optional<std::string> stdin_data;  // fed to standard input, then closed; /dev/null if none
  OutputMode output = OutputMode::kCombined;
  Duration timeout = std::chrono::seconds(60);  // the child is killed when it runs longer

  // "name arg1 arg2" for logs and transcripts; arguments with blanks or quotes are Go-quoted.
  std::string Line() const;
};

struct CommandResult {
  std::string output;  // what the chosen output mode captured (also on failure)
  Error err;           // empty on exit status 0
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs to completion (or until the timeout kills it). Thread-safe.
  virtual CommandResult Run(const Command& cmd) = 0;
};

// Error texts of a finished child, as Go's *exec.ExitError prints them.
// status is a wait(2) status word.
Error ExitError(int status);

struct ExecOptions {
  // Send the macOS tool names and paths to nv-macemu (default on Linux).
  bool map_macos_tools = true;
  // Path of nv-macemu; empty: $NV_MACEMU, else "nv-macemu" beside the running executable.
  std::string macemu_path;
};

class ExecRunner : public CommandRunner {
 public:
  explicit ExecRunner(ExecOptions opts = {});
  CommandResult Run(const Command& cmd) override;

  // The argument vector that would be executed for cmd (argv[0] is the resolved program).
  // Exposed for tests of the mapping.
  std::vector<std::string> Resolve(const Command& cmd) const;

  // Whether the nv-macemu that Resolve would run exists and is executable; the error says
  // where it was looked for and how to name it (NV_MACEMU).
  Error CheckHelper() const;

 private:
  ExecOptions opts_;
};

// The applet nv-macemu provides for a macOS tool name or path ("/sbin/route" -> "route"),
// or empty when the name is not one of them.
std::string MacemuApplet(const std::string& name_or_path);

// The process-wide runner that production code uses (an ExecRunner with default options).
CommandRunner& DefaultRunner();

}  // namespace nv::platform
