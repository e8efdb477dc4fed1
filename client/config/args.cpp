/*
 * Holds one argument list for the process behind a mutex and finds the configuration path in such
 * a list. Reads return a copy, so a scan runs without the lock.
 */
#include "client/config/args.h"

#include <mutex>

namespace nv::config {
namespace {

std::mutex g_mu;
std::vector<std::string>& Stored() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

std::vector<std::string> ProcessArgs() {
  std::lock_guard<std::mutex> lock(g_mu);
  return Stored();
}

void SetProcessArgs(std::vector<std::string> args) {
  std::lock_guard<std::mutex> lock(g_mu);
  Stored() = std::move(args);
}

// previous_ is copied before the body installs the new list; the reverse order would save the
// wrong one.
ScopedProcessArgs::ScopedProcessArgs(std::vector<std::string> args) : previous_(ProcessArgs()) {
  SetProcessArgs(std::move(args));
}

ScopedProcessArgs::~ScopedProcessArgs() { SetProcessArgs(std::move(previous_)); }

std::string FindConfigArg(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The prefix includes "=", so "-configx=1" does not match, while "-config=a" yields "a" from
    // offset 8.
    if (a.rfind("-config=", 0) == 0) return a.substr(8);
    if (a.rfind("--config=", 0) == 0) return a.substr(9);
    if ((a == "-config" || a == "--config") && i + 1 < args.size()) return args[i + 1];
  }
  return "";
}

std::string FindConfigArg() { return FindConfigArg(ProcessArgs()); }

}  // namespace nv::config
