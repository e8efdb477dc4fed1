/*
 * Parses command-line arguments into variables owned by the caller. The typed definition methods
 * store the default through the pointer, wrap the pointer in a FlagValue and let Define file it by
 * name in formal_. Parse copies the arguments to args_ and repeats ParseOne, which takes words off
 * the front, passes the value text to the flag's Set and records the flag in actual_. Whatever
 * remains in args_ is what the caller reads as the operands. Flags must be defined before Parse,
 * and the bound variables must live as long as the set uses them.
 */
#include "client/config/flagset.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "client/config/duration.h"
#include "client/config/numbers.h"
#include "common/gofmt.h"

namespace nv::config {

const Error& ErrHelp = Error::Sentinel("flag: help requested");

namespace {

// IsBoolFlag makes ParseOne supply "true" itself when no "=value" is attached. The empty type name
// leaves the flag bare in the usage listing.
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Error Set(std::string_view s) override {
    auto v = ParseGoBool(s);
    // Returning before the store leaves the variable at its earlier value when the text is
    // refused; the numeric and duration types below do the same.
    if (!v.ok()) return v.error();
    *p_ = *v;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

// Accepts any text, including none. ZeroString stays the inherited empty string, so an empty
// default is not listed.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Error Set(std::string_view s) override {
    p_->assign(s);
    return {};
  }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view s) override {
    auto v = ParseGoInt(s);
    if (!v.ok()) return v.error();
    *p_ = *v;
    return {};
  }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  int64_t* p_;
};

class UintValue : public FlagValue {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view s) override {
    auto v = ParseGoUint(s);
    if (!v.ok()) return v.error();
    *p_ = *v;
    return {};
  }
  std::string_view TypeName() const override { return "uint"; }
  std::string ZeroString() const override { return "0"; }

 private:
  uint64_t* p_;
};

// The listing compares defaults as text, so a zero must format exactly as ZeroString for it to be
// left out.
class FloatValue : public FlagValue {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  std::string String() const override { return FormatGoFloat(*p_); }
  Error Set(std::string_view s) override {
    auto v = ParseGoFloat(s);
    if (!v.ok()) return v.error();
    *p_ = *v;
    return {};
  }
  std::string_view TypeName() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }

 private:
  double* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  std::string String() const override { return nv::FormatDuration(*p_); }
  Error Set(std::string_view s) override {
    auto v = ParseDuration(s);
    if (!v.ok()) return ErrParse;  // Go's flag package hides the time package's text
    *p_ = *v;
    return {};
  }
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  Duration* p_;
};

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

std::ostream& FlagSet::Output() const { return out_ ? *out_ : std::cerr; }

void FlagSet::Define(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  // Checked before anything is stored, so the first definition of the name stays in place.
  if (formal_.count(name)) {
    throw std::logic_error(name_ + " flag redefined: " + name);
  }
  Flag f;
  // Read while value still owns the object; the next statement moves it away.
  f.def_value = value->String();
  f.value = std::move(value);
  f.name = name;
  f.usage = std::move(usage);
  formal_.emplace(std::move(name), std::move(f));
}

// The default has to be in *p before Define runs, because Define reads it back through String() to
// fill def_value. The other typed definitions keep the same order.
void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Define(std::make_unique<BoolValue>(p), std::move(name), std::move(usage));
}
void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  Define(std::make_unique<StringValue>(p), std::move(name), std::move(usage));
}
void FlagSet::IntVar(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  Define(std::make_unique<IntValue>(p), std::move(name), std::move(usage));
}
void FlagSet::UintVar(uint64_t* p, std::string name, uint64_t def, std::string usage) {
  *p = def;
  Define(std::make_unique<UintValue>(p), std::move(name), std::move(usage));
}
void FlagSet::Float64Var(double* p, std::string name, double def, std::string usage) {
  *p = def;
  Define(std::make_unique<FloatValue>(p), std::move(name), std::move(usage));
}
void FlagSet::DurationVar(Duration* p, std::string name, Duration def, std::string usage) {
  *p = def;
  Define(std::make_unique<DurationValue>(p), std::move(name), std::move(usage));
}
// No default is passed here: whatever the object's String() returns at this moment is recorded as
// the default.
void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  Define(std::move(value), std::move(name), std::move(usage));
}

// The flag has to be defined first; an unknown name throws instead of leaving a default exposed in
// the listing.
void FlagSet::SetSecret(std::string_view name) {
  auto it = formal_.find(name);
  if (it == formal_.end()) throw std::logic_error("SetSecret of undefined flag");
  it->second.secret = true;
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error::New("no such flag -" + std::string(name));
  // A refused value leaves actual_ as it was, so Visit does not report the flag on account of this
  // call.
  if (Error e = it->second.value->Set(value)) return e;
  // The pointer stays valid as more flags are defined, because std::map does not move its elements
  // on insertion.
  actual_[it->first] = &it->second;
  return {};
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // Goes in name order, not in the order given, and a flag set twice appears once.
  for (const auto& [name, flag] : actual_) fn(*flag);
}

// For "string `path` to read" this returns "path" and "string path to read". A lone backquote has
// no partner, so the usage is then returned unchanged with the type name.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  size_t i = usage.find('`');
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  return {std::string(flag.value->TypeName()), usage};
}

void FlagSet::PrintDefaults() const {
  std::ostream& out = Output();
  VisitAll([&](const Flag& flag) {
    std::string b = "  -" + flag.name;
    auto [name, usage] = UnquoteUsage(flag);
    // The type name counts toward the length tested below: "  -v" has four characters and stays on
    // one line, "  -n int" has eight and wraps.
    if (!name.empty()) b += " " + name;
    // A one-letter boolean keeps its usage on the same line.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b += c;
      }
    }
    if (!flag.secret && flag.def_value != flag.value->ZeroString()) {
      b += " (default " + (flag.value->QuoteDefault() ? GoQuote(flag.def_value) : flag.def_value) +
           ")";
    }
    out << b << "\n";
  });
}

void FlagSet::Usage() const {
  // A custom function replaces the heading and the flag listing alike.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

Error FlagSet::Fail(std::string msg) {
  // Nothing is written in this mode; the returned text is the only report.
  if (brief_) return Error::New(msg + pointer_);
  Output() << msg << "\n";
  Usage();
  return Error::New(std::move(msg));
}

bool FlagSet::ParseOne(Error* err) {
  if (args_.empty()) return false;
  // A copy, since erasing the front of args_ below would destroy the string a reference points to.
  const std::string s = args_.front();
  // A plain word or a single "-" ends the flags and stays in args_ as the first operand.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      ended_at_dashdash_ = true;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses "---x", "-=x" and "--=x". The word has not been erased yet, so it remains in args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Fail("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Only the first "=" splits: "-s=x=y" gives the name "s" and the value "x=y".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the name is not defined, so a program may define its own -h or -help.
    if (name == "help" || name == "h") {
      // Usage and a custom usage function that calls Output() both follow out_, so swapping it for
      // the call redirects the listing. It is put back afterwards so that later errors go to their
      // usual place, even if out_ was null.
      std::ostream* errors = out_;
      if (help_out_ != nullptr) out_ = help_out_;
      Usage();
      Output().flush();
      out_ = errors;
      *err = ErrHelp;
      return false;
    }
    *err = Fail("flag provided but not defined: -" + name);
    return false;
  }
  Flag& flag = it->second;
  // Recorded before the value is parsed, so it names the offending flag when Set fails.
  last_flag_ = name;
  last_bare_bool_ = flag.value->IsBoolFlag() && !has_value;
  if (flag.value->IsBoolFlag()) {
    if (has_value) {
      if (Error e = flag.value->Set(value)) {
        *err =
            Fail("invalid boolean value " + GoQuote(value) + " for -" + name + ": " + e.Message());
        return false;
      }
    } else if (Error e = flag.value->Set("true")) {
      *err = Fail("invalid boolean flag " + name + ": " + e.Message());
      return false;
    }
  } else {
    // The next argument is the value even when it is empty or looks like a flag.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) {
      *err = Fail("flag needs an argument: -" + name);
      return false;
    }
    if (Error e = flag.value->Set(value)) {
      *err = Fail("invalid value " + GoQuote(value) + " for flag -" + name + ": " + e.Message());
      return false;
    }
  }
  // Reached only after Set succeeded.
  actual_[it->first] = &flag;
  return true;
}

// Resets the state of the previous run, but not actual_ or the bound variables: values from an
// earlier Parse stay unless given again.
Error FlagSet::Parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  args_ = arguments;
  ended_at_dashdash_ = false;
  last_flag_.clear();
  last_bare_bool_ = false;
  Error err;
  while (ParseOne(&err)) {
  }
  // ParseOne returns false both at the normal end of the flags and on failure; err tells the two
  // apart.
  if (!err) return {};
  if (handling_ == ErrorHandling::kExitOnError) {
    // std::exit does not destroy local objects, so a stream on the caller's stack would not be
    // flushed by its destructor.
    Output().flush();
    std::exit(err == ErrHelp ? 0 : 2);
  }
  return err;
}

}  // namespace nv::config
