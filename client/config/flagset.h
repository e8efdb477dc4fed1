// Command-line flags with Go's `flag` package semantics, which the client's users and its
// front end rely on: one or two leading dashes, "-f=v" or "-f v", boolean flags take a value
// only after "=", parsing stops at the first non-flag argument or after "--", and -h/-help
// print the usage listing. Error texts and the listing follow Go's wording and layout.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/rt/time.h"

namespace nv::config {

// Returned by Parse when -h, -help or --help was given and no such flag is defined.
extern const Error& ErrHelp;  // "flag: help requested"

// The value behind one flag (Go's flag.Value). Set's error text becomes the tail of
// "invalid value %q for flag -%s: <text>".
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  virtual Error Set(std::string_view s) = 0;
  // Boolean flags need no argument: "-b" alone means "-b=true".
  virtual bool IsBoolFlag() const { return false; }
  // The word the usage listing puts after the flag's name when its usage names none in
  // backquotes ("string", "int", ...; empty for booleans).
  virtual std::string_view TypeName() const { return "value"; }
  // String() of this type's zero value; defaults equal to it are not listed.
  virtual std::string ZeroString() const { return ""; }
  // String defaults are listed quoted, others as they stand.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<FlagValue> value;
  std::string def_value;  // String() at definition time
  // A secret's default (which may come from a file or the environment) is never written
  // anywhere: the usage listing leaves it out.
  bool secret = false;
};

enum class ErrorHandling {
  kContinueOnError,  // Parse returns the error
  kExitOnError,      // Parse ends the process: status 0 for help, 2 for any other error
};

class FlagSet {
 public:
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::kContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Definitions bind a flag to caller-owned storage, which receives the default at once.
  // Defining a name twice is a programming error (throws std::logic_error).
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void IntVar(int64_t* p, std::string name, int64_t def, std::string usage);
  void UintVar(uint64_t* p, std::string name, uint64_t def, std::string usage);
  void Float64Var(double* p, std::string name, double def, std::string usage);
  void DurationVar(Duration* p, std::string name, Duration def, std::string usage);
  void Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  // Marks a defined flag as secret (see Flag::secret).
  void SetSecret(std::string_view name);

  // Parses the arguments that follow the program name. Parse errors are written to the
  // output followed by the usage listing, then handled as the set's ErrorHandling says.
  Error Parse(const std::vector<std::string>& arguments);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flags ended at "--" (rather than at a non-flag argument or the end).
  bool EndedAtDashDash() const { return ended_at_dashdash_; }
  // The last flag parsed, and whether it was a boolean given without "=value": a word after
  // it that was meant as its value ends the flags instead.
  const std::string& LastFlag() const { return last_flag_; }
  bool LastFlagWasBareBool() const { return last_bare_bool_; }

  // Sets a flag by name as if it were given on the command line.
  Error Set(std::string_view name, std::string_view value);
  Flag* Lookup(std::string_view name);

  // Every flag in lexical order of its name (Go's VisitAll), or only those set (Visit).
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  // Where usage and errors go; standard error unless changed.
  void SetOutput(std::ostream* out) { out_ = out; }
  // Where the usage listing asked for with -h goes; the output above unless changed.
  void SetHelpOutput(std::ostream* out) { help_out_ = out; }
  std::ostream& Output() const;
  // "Usage of <name>:" then PrintDefaults, unless replaced by SetUsage.
  void Usage() const;
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // A parse error is then only returned, its text followed by `pointer` (" (see -h)"): the
  // caller says it once, and no listing scrolls it away.
  void SetBriefErrors(std::string pointer) {
    brief_ = true;
    pointer_ = std::move(pointer);
  }
  // One entry per flag: "  -name type" then, on the next line, four blanks, a tab and the
  // usage; a one-letter flag without a type name keeps its usage on the same line after a tab.
  void PrintDefaults() const;

 private:
  // One step of Parse: true when a flag was consumed.
  bool ParseOne(Error* err);
  Error Fail(std::string msg);
  void Define(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  std::string name_;
  ErrorHandling handling_;
  std::ostream* out_ = nullptr;
  std::ostream* help_out_ = nullptr;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  bool ended_at_dashdash_ = false;
  std::string last_flag_;
  bool last_bare_bool_ = false;
  bool brief_ = false;
  std::string pointer_;
};

// Go's usage-name rule: the first `quoted` word of the usage names the flag's argument and
// loses its backquotes; otherwise the value's type name is used.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

}  // namespace nv::config
