// The process-wide argument list (program name first) that the pre-scan and the option parser
// read. main installs the process's own arguments; an embedding front end's Run installs its
// list for the length of the run and puts the previous one back afterwards.
#pragma once

#include <string>
#include <vector>

namespace nv::config {

std::vector<std::string> ProcessArgs();
void SetProcessArgs(std::vector<std::string> args);

// Installs a list and restores the previous one when it goes out of scope, on every way out.
class ScopedProcessArgs {
 public:
  explicit ScopedProcessArgs(std::vector<std::string> args);
  ~ScopedProcessArgs();
  ScopedProcessArgs(const ScopedProcessArgs&) = delete;
  ScopedProcessArgs& operator=(const ScopedProcessArgs&) = delete;

 private:
  std::vector<std::string> previous_;
};

// The configuration path named among the arguments after the program name: the first
// "-config=X" or "--config=X" (X may be empty), or "-config X" / "--config X". The scan
// ignores "--" and non-option arguments, so it finds the path wherever it stands; a bare
// "-config" at the very end names nothing.
std::string FindConfigArg(const std::vector<std::string>& args);
// The same over the process-wide list.
std::string FindConfigArg();

}  // namespace nv::config
