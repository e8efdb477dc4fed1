/*
 * Exercises FlagSet from definition through parsing to the usage listing, mostly by comparing
 * exact texts. Output goes to string streams, except in the exit test, which reads the standard
 * error of a child process. Parse returns an Error that is true on failure, so ASSERT_FALSE and
 * EXPECT_FALSE around it mean success.
 */
#include "client/config/flagset.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nv::config {
namespace {

// A set with one flag of every kind, output captured.
struct Fixture {
  FlagSet fs{"prog"};
  std::ostringstream out;
  bool b = false;
  std::string s;
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  Duration d{};
  Fixture() {
    // The set keeps pointers to the members beside it. FlagSet cannot be copied, so neither can a
    // Fixture, and the pointers keep referring to their own object.
    fs.SetOutput(&out);
    fs.BoolVar(&b, "b", false, "a bool");
    fs.StringVar(&s, "s", "def", "a string");
    fs.IntVar(&n, "n", 7, "an int");
    fs.UintVar(&u, "u", 0, "a uint");
    fs.Float64Var(&f, "f", 0, "a float");
    fs.DurationVar(&d, "d", std::chrono::seconds(2), "a duration");
  }
};

// The initial values repeat the Fixture's defaults, so a row names only what its arguments change.
// Rows are filled by position, which is why reaching rest means spelling out the fields before it.
struct ParseCase {
  std::vector<std::string> args;
  std::string err;  // empty: success
  bool b = false;
  std::string s = "def";
  int64_t n = 7;
  std::vector<std::string> rest = {};
};

TEST(FlagSet, ParsesLikeGo) {
  // The integer rows rely on prefixes: 0x10 is 16, -0b101 is -5 and 010 is octal 8. An underscore
  // may separate digits, as in 1_000, but may not end the number.
  const ParseCase cases[] = {
      {{}, ""},
      {{"-b"}, "", true},
      {{"--b"}, "", true},
      {{"-b=false"}, "", false},
      {{"-b=1"}, "", true},
      {{"-b=T"}, "", true},
      {{"-b", "false"}, "", true, "def", 7, {"false"}},  // a bool never takes the next argument
      {{"-s", "x"}, "", false, "x"},
      {{"-s=x=y"}, "", false, "x=y"},
      {{"--s=x"}, "", false, "x"},
      {{"-s", ""}, "", false, ""},      // an empty next argument is a value
      {{"-s", "-b"}, "", false, "-b"},  // so is one that looks like a flag
      {{"-s="}, "", false, ""},
      {{"-n", "0x10"}, "", false, "def", 16},
      {{"-n=-0b101"}, "", false, "def", -5},
      {{"-n=1_000"}, "", false, "def", 1000},
      {{"-n=010"}, "", false, "def", 8},
      {{"-s", "a", "-s", "b"}, "", false, "b"},  // later occurrences win
      {{"word", "-b"}, "", false, "def", 7, {"word", "-b"}},
      {{"-b", "--", "-s", "x"}, "", true, "def", 7, {"-s", "x"}},
      {{"-", "-b"}, "", false, "def", 7, {"-", "-b"}},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "1_"}, "invalid value \"1_\" for flag -n: parse error"},
      {{"-n", "0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-u=-1"}, "invalid value \"-1\" for flag -u: parse error"},
      {{"-f=1e400"}, "invalid value \"1e400\" for flag -f: value out of range"},
      {{"-f= 1"}, "invalid value \" 1\" for flag -f: parse error"},
      {{"-d=5"}, "invalid value \"5\" for flag -d: parse error"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-s", "x", "-q"}, "flag provided but not defined: -q", false, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new set for each row, since values and the record of set flags would otherwise carry over.
    Fixture fx;
    Error e = fx.fs.Parse(c.args);
    EXPECT_EQ(e ? e.Message() : "", c.err);
    if (!c.err.empty()) {
      // The message goes to the output first, then the usage listing.
      EXPECT_EQ(fx.out.str().rfind(c.err + "\nUsage of prog:\n", 0), 0u) << fx.out.str();
    }
    // Checked for failing rows too: flags before the bad one keep their effect, as in "-s x -q",
    // where s ends up as "x".
    EXPECT_EQ(fx.b, c.b);
    EXPECT_EQ(fx.s, c.s);
    EXPECT_EQ(fx.n, c.n);
    // The table does not list what a failed parse leaves in Args().
    if (c.err.empty()) {
      EXPECT_EQ(fx.fs.Args(), c.rest);
    }
  }
}

TEST(FlagSet, FloatAndDurationValues) {
  Fixture fx;
  // The float is hexadecimal, 1 * 2^-2 = 0.25; 0o17 is 8 + 7 = 15; the duration is 3600 + 120 +
  // 3.5 = 3723.5 seconds.
  ASSERT_FALSE(fx.fs.Parse({"-f", "0x1p-2", "-d", "1h2m3.5s", "-u", "0o17"}));
  EXPECT_EQ(fx.f, 0.25);
  EXPECT_EQ(fx.d, std::chrono::milliseconds(3723500));
  EXPECT_EQ(fx.u, 15u);
  // String() reads through the bound pointer, so it shows the parsed value and not the default.
  EXPECT_EQ(fx.fs.Lookup("d")->value->String(), "1h2m3.5s");
  EXPECT_EQ(fx.fs.Lookup("f")->value->String(), "0.25");
}

TEST(FlagSet, HelpPrintsUsageAndReturnsErrHelp) {
  for (std::string arg : {"-h", "-help", "--help", "--h"}) {
    Fixture fx;
    // -b stands before the help request and takes effect; -s stands after it and is never reached.
    Error e = fx.fs.Parse({"-b", arg, "-s", "x"});
    EXPECT_TRUE(e.Is(ErrHelp)) << arg;
    EXPECT_EQ(e.Message(), "flag: help requested");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(fx.out.str().rfind("Usage of prog:\n", 0), 0u);
    EXPECT_TRUE(fx.b);
    EXPECT_EQ(fx.s, "def");  // parsing stopped at the help request
  }
}

// What the caller needs to say why parsing stopped: at "--" or at a word, and whether the flag
// before that word was a bare boolean (the word then most likely meant as its value).
TEST(FlagSet, WhereParsingStopped) {
  // In the second row "true" is not taken by -b: it ends the flags, and -s after it is left
  // unparsed. The last name stays empty when no flag came before the stop, and "--" does not count
  // as a flag.
  struct Case {
    std::vector<std::string> args;
    bool dashdash;
    std::string last;
    bool bareBool;
  } cases[] = {
      {{}, false, "", false},
      {{"-b", "true", "-s", "x"}, false, "b", true},
      {{"-b=true", "word"}, false, "b", false},
      {{"-s", "x", "word"}, false, "s", false},
      {{"-b", "--", "-s"}, true, "b", true},
      {{"--", "word"}, true, "", false},
      {{"word"}, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Fixture fx;
    ASSERT_FALSE(fx.fs.Parse(c.args));
    EXPECT_EQ(fx.fs.EndedAtDashDash(), c.dashdash);
    EXPECT_EQ(fx.fs.LastFlag(), c.last);
    EXPECT_EQ(fx.fs.LastFlagWasBareBool(), c.bareBool);
  }
}

// A help request's listing goes to the help output when one is set; errors stay where they were.
TEST(FlagSet, HelpOutputIsSeparateFromErrors) {
  Fixture fx;
  std::ostringstream help;
  fx.fs.SetHelpOutput(&help);
  EXPECT_TRUE(fx.fs.Parse({"-h"}).Is(ErrHelp));
  EXPECT_EQ(help.str().rfind("Usage of prog:\n", 0), 0u);
  // The usual output stays empty, so the listing was moved and not duplicated.
  EXPECT_EQ(fx.out.str(), "");
  // Parsing again with the same set shows that the error output was restored after the help
  // request.
  EXPECT_TRUE(fx.fs.Parse({"-nope"}));
  EXPECT_EQ(fx.out.str().rfind("flag provided but not defined: -nope\nUsage of prog:\n", 0), 0u);
}

// Defined names are looked up before the built-in help names, so -h sets the variable and prints
// nothing.
TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs("p");
  std::ostringstream out;
  fs.SetOutput(&out);
  bool h = false;
  fs.BoolVar(&h, "h", false, "host mode");
  EXPECT_FALSE(fs.Parse({"-h"}));
  EXPECT_TRUE(h);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagSet, PrintDefaultsMatchesGoLayout) {
  FlagSet fs("prog");
  std::ostringstream out;
  fs.SetOutput(&out);
  bool b = false, x = false;
  std::string s, empty, name, secret;
  int64_t n = 0;
  double f = 0;
  Duration d{};
  // Defined out of order on purpose of the comparison below: the listing is sorted by name. The
  // default holds quotes and a newline, which must come out escaped, and the backquoted word
  // replaces the type name.
  fs.StringVar(&s, "str", "a \"q\"\n", "string `path` to read");
  fs.BoolVar(&b, "v", false, "verbose");
  // A true default differs from the zero text "false" and is therefore listed, unlike that of -v.
  fs.BoolVar(&x, "xbool", true, "on by default");
  // The second usage line must get the same indent as the first, and the empty default must not be
  // mentioned.
  fs.StringVar(&empty, "empty", "", "no default\nsecond line");
  fs.IntVar(&n, "n", 0, "zero int");
  fs.Float64Var(&f, "f", 1e6, "big float");
  fs.DurationVar(&d, "wait", std::chrono::milliseconds(1500), "how long");
  fs.StringVar(&secret, "key", "0123abcd", "the secret");
  fs.SetSecret("key");
  fs.Usage();
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "  -empty string\n"
            "    \tno default\n"
            "    \tsecond line\n"
            "  -f float\n"
            "    \tbig float (default 1e+06)\n"
            "  -key string\n"
            "    \tthe secret\n"
            "  -n int\n"
            "    \tzero int\n"
            "  -str path\n"
            "    \tstring path to read (default \"a \\\"q\\\"\\n\")\n"
            "  -v\tverbose\n"
            "  -wait duration\n"
            "    \thow long (default 1.5s)\n"
            "  -xbool\n"
            "    \ton by default (default true)\n");
  // The exact comparison already covers this; the separate check states the rule for secrets by
  // itself.
  EXPECT_EQ(out.str().find("0123abcd"), std::string::npos);
}

TEST(FlagSet, SecretDefaultNeverReachesErrorOutput) {
  FlagSet fs("prog");
  std::ostringstream out;
  fs.SetOutput(&out);
  std::string key;
  fs.StringVar(&key, "key", "feedface", "k");
  fs.SetSecret("key");
  // An unknown flag makes Fail print the whole listing, which is where a default would otherwise
  // appear.
  EXPECT_TRUE(fs.Parse({"-nope"}));
  EXPECT_EQ(out.str().find("feedface"), std::string::npos);
}

TEST(FlagSet, ExitOnErrorUsesGoStatuses) {
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("prog", ErrorHandling::kExitOnError);
    // Needs no initial value, because BoolVar stores the default at once.
    bool b;
    fs.BoolVar(&b, "b", false, "");
    (void)fs.Parse(args);
    // Status 42 shows that Parse returned; the help and error cases must end the process before
    // this.
    std::exit(42);
  };
  // EXPECT_EXIT matches its pattern against standard error, where the set writes because no output
  // was chosen.
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "Usage of prog");
  EXPECT_EXIT(run({"-zz"}), testing::ExitedWithCode(2), "not defined: -zz");
  EXPECT_EXIT(run({"-b"}), testing::ExitedWithCode(42), "");
}

TEST(FlagSet, RedefinitionIsAProgrammingError) {
  FlagSet fs("p");
  bool a, b;
  fs.BoolVar(&a, "a", false, "");
  // The name alone decides: binding it to a different variable is still a redefinition.
  EXPECT_THROW(fs.BoolVar(&b, "a", false, ""), std::logic_error);
}

TEST(FlagSet, VisitSeesOnlySetFlags) {
  Fixture fx;
  ASSERT_FALSE(fx.fs.Parse({"-s=1", "-b"}));
  std::vector<std::string> set;
  fx.fs.Visit([&](const Flag& f) { set.push_back(f.name); });
  // Given as s then b, but visited in name order; the other flags of the Fixture hold only
  // defaults and are absent.
  EXPECT_EQ(set, (std::vector<std::string>{"b", "s"}));
}

}  // namespace
}  // namespace nv::config
