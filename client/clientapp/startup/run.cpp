#include <filesystem>
#include "client/clientapp/startup/run.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>

#include "client/config/args.h"
#include "client/config/client.h"
#include "common/gofmt.h"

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
std::string& Tail() {
  static auto* tail = new std::string();
  return *tail;
}

// A word where an option was expected ends the parser's reading: everything after it would be
// dropped without a word, -kill-switch and -mode included. The start ends instead. So does a
// word after "--", which ends the options: nv-client takes no other arguments.
Error UnexpectedArgument(const config::FlagSet& fs) {
  const std::vector<std::string>& rest = fs.Args();
  std::string msg = "unexpected argument " + GoQuote(rest.front());
  if (fs.EndedAtDashDash()) {
    return Error::New(msg + " after \"--\": \"--\" ends the options and nv-client takes no "
                            "other words (drop it to give the options after it)");
  }
  if (rest.size() > 1) msg += ": options after it were not read";
  const std::string& flag = fs.LastFlag();
  if (fs.LastFlagWasBareBool()) {
    msg += (rest.size() > 1 ? "; " : ": ") + std::string("a boolean option is written -") + flag +
           " or -" + flag + "=false";
  } else {
    msg += (rest.size() > 1 ? "; " : ": ") +
           std::string("nv-client takes options only (a value with blanks is quoted)");
  }
  return Error::New(msg);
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

std::string FatalTail() {
  std::lock_guard<std::mutex> l(noteMu);
  return Tail();
}

void SetFatalTail(std::string lines) {
  std::lock_guard<std::mutex> l(noteMu);
  Tail() = std::move(lines);
}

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
  env.unsetenv = [](const char* name) {
    // The kernel shows a process's starting environment (/proc/PID/environ) from the process's
    // own memory, which unsetenv leaves as it was: the value is overwritten there first.
    if (char* v = std::getenv(name)) std::memset(v, 0, std::strlen(v));
    ::unsetenv(name);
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
  if (args) {
    list.insert(list.end(), args->begin(), args->end());
  } else if (!process.empty()) {
    list.insert(list.end(), process.begin() + 1, process.end());
  }
  config::ScopedProcessArgs installed(std::move(list));
  // The set reports parse errors to its caller instead of ending the process.
  Current() = std::make_unique<OptionSet>(program);
  Current()->fs.SetOutput(env.err);
  // Help that was asked for is the answer, not an error: it goes where answers go.
  Current()->fs.SetHelpOutput(env.out);
  Current()->fs.SetBriefErrors(" (see -h)");
  return runClient(services, env);
}

Error runClient(const Services& services, const RunEnv& env) {
  OptionSet& set = *Current();
  std::vector<std::string> args = config::ProcessArgs();
  std::string found = config::FindConfigArg(args);
  auto toml = config::LoadClient(found);
  // A join writes the file it names, so on a fresh machine that file does not exist yet; only
  // the join and leave modes may start without it.
  Error missingConfig;
  if (!toml.ok()) {
    std::error_code ec;
    if (found.empty() || std::filesystem::exists(found, ec) || ec)
      return Error::Wrap("config", toml.error());
    missingConfig = Error::Wrap("config", toml.error());
    toml = config::Client{};
  }
  DefineOptions(set.fs, set.opts, *toml, env.getenv);
  // Their values are now option defaults; the environment of every child would otherwise carry
  // them (also when the file's values won and the variables were never read).
  if (env.unsetenv) {
    for (const char* secret : {"NV_KEY", "NV_TOKEN"}) env.unsetenv(secret);
  }
  Error parsed = set.fs.Parse({args.begin() + 1, args.end()});
  if (missingConfig && set.opts.join.empty() && set.opts.leaveNetwork.empty())
    return missingConfig;
  if (parsed) return parsed;
  if (!set.fs.Args().empty()) return UnexpectedArgument(set.fs);

  StartupState st;
  st.opts = &set.opts;
  st.toml = &*toml;
  st.configPath = set.opts.config.empty() ? found : set.opts.config;
  return startClient(st, services, env);
}

}  // namespace nv::clientapp
