/*
 * Starts one client run: it assembles the argument list, installs it as the process arguments,
 * makes a fresh option set, loads the configuration file the arguments point to, parses the flags
 * and hands the resulting state to startClient. The option set and the fatal note are
 * process-wide; the set is replaced by the next run, the note stays until it is overwritten.
 */
#include "client/clientapp/run.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "client/config/args.h"
#include "client/config/client.h"

namespace nv::clientapp {
namespace {

struct OptionSet {
  explicit OptionSet(std::string name) : fs(std::move(name)) {}
  config::FlagSet fs;
  Options opts;
};

// Replaced by every Run; options keep their parsed values afterwards, as later readers expect.
std::unique_ptr<OptionSet>& Current() {
  static auto* set = new std::unique_ptr<OptionSet>();
  return *set;
}

std::mutex noteMu;
std::string& Note() {
  static auto* note = new std::string();
  return *note;
}

}  // namespace

std::string FatalNote() {
  std::lock_guard<std::mutex> l(noteMu);
  return Note();
}

void SetFatalNote(std::string note) {
  std::lock_guard<std::mutex> l(noteMu);
  Note() = std::move(note);
}

// Null before the first run; a pointer taken here dangles once the next run replaces the set.
config::FlagSet* CommandLine() { return Current() ? &Current()->fs : nullptr; }
Options* CurrentOptions() { return Current() ? &Current()->opts : nullptr; }

Error Unavailable(std::string_view feature) {
  return Error::New(std::string(feature) + " is not available in this build");
}

RunEnv ProcessEnv() {
  RunEnv env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.out = &std::cout;
  env.err = &std::cerr;
  return env;
}

Error Run(std::optional<std::vector<std::string>> args) {
  return RunWith(std::move(args), BuiltServices(), ProcessEnv());
}

Error RunWith(std::optional<std::vector<std::string>> args, const Services& services,
              const RunEnv& env) {
  std::vector<std::string> process = config::ProcessArgs();
  std::string program = process.empty() ? "nv-client" : process.front();
  std::vector<std::string> list{program};
  // An empty list means no arguments at all; only a missing one falls back to the process's own.
  if (args) {
    list.insert(list.end(), args->begin(), args->end());
  } else if (!process.empty()) {
    list.insert(list.end(), process.begin() + 1, process.end());
  }
  config::ScopedProcessArgs installed(std::move(list));
  // The set reports parse errors to its caller instead of ending the process.
  Current() = std::make_unique<OptionSet>(program);
  Current()->fs.SetOutput(env.err);
  return runClient(services, env);
}

Error runClient(const Services& services, const RunEnv& env) {
  OptionSet& set = *Current();
  std::vector<std::string> args = config::ProcessArgs();
  // The file is located from the raw arguments because DefineOptions needs its contents before
  // Parse can run.
  std::string found = config::FindConfigArg(args);
  auto toml = config::LoadClient(found);
  if (!toml.ok()) return Error::Wrap("config", toml.error());
  DefineOptions(set.fs, set.opts, *toml, env.getenv);
  // Skips the program name, which RunWith puts first, so the list holds at least one element.
  if (Error e = set.fs.Parse({args.begin() + 1, args.end()})) return e;

  StartupState st;
  st.opts = &set.opts;
  // Points at a local, so the state must not be used after this function returns.
  st.toml = &*toml;
  st.configPath = set.opts.config.empty() ? found : set.opts.config;
  return startClient(st, services, env);
}

}  // namespace nv::clientapp
