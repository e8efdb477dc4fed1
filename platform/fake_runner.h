// FakeRunner: a CommandRunner for tests. It records every command line it is asked to run and
// answers from a script of exact command lines; a line that is not scripted fails (and is listed
// by Unexpected()), so a test that compares Calls() with a literal transcript sees every command
// the code under test ran, in order.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runner.h"

namespace nv::platform {

class FakeRunner : public CommandRunner {
 public:
  // Scripts a reply for the exact command line (Command::Line()). Several replies for one line
  // are given in order; the last one repeats.
  FakeRunner& On(const std::string& line, std::string output = {}, Error err = {});
  // A failing reply: output plus an error with this text ("exit status 1" by default).
  FakeRunner& Fail(const std::string& line, std::string output,
                   const std::string& err = "exit status 1");
  // Lines starting with this prefix succeed with empty output unless scripted exactly.
  FakeRunner& AllowPrefix(const std::string& prefix);

  // Called (outside the lock) before each command is answered, e.g. to move a fake clock.
  FakeRunner& OnRun(std::function<void(const Command&)> fn);

  CommandResult Run(const Command& cmd) override;

  // Every command run so far, as Command::Line(); a command with standard input gets
  // " <<<" and the input (escaped) appended.
  std::vector<std::string> Calls() const;
  std::vector<Command> Commands() const;
  std::vector<std::string> Unexpected() const;
  void ClearCalls();

 private:
  struct Reply {
    std::string output;
    Error err;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> script_;
  std::vector<std::string> prefixes_;
  std::vector<Command> calls_;
  std::vector<std::string> unexpected_;
  std::function<void(const Command&)> on_run_;
};

}  // namespace nv::platform
