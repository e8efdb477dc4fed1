// ditto, codesign and open on real files in a temporary folder.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fake_runner.h"
#include "platform/macemu/applets.h"
#include "platform/macemu/bundlesig.h"

namespace nv::macemu {
namespace {
namespace fs = std::filesystem;

// Builds zip archives and application bundles on disk, hands their paths to an applet through
// Applet(), and judges the applet by its exit status, its error text and what it leaves on disk.
// WriteZip, Put and MakeBundle prepare the input and Slurp reads results back. Each case works in
// a TempDir of its own, so one case's files can't satisfy or spoil another's existence checks. Two
// tests change process-wide state, the umask and PATH, and put it back before the next ASSERT,
// because a failing ASSERT returns at once. Programs started by open run detached, so their
// results are polled for.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the template has to live in a writable string
    // rather than a literal.
    std::string t = (fs::temp_directory_path() / "macemu-bundle-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  // remove_all deletes symbolic links themselves and does not follow them, so links planted by the
  // tests, such as one to /etc/passwd, do not endanger their targets.
  ~TempDir() { fs::remove_all(path); }
};

// One archive member. The tests fill it by position, so the field order matters: {"../evil"} alone
// is an empty regular file with mode 0644.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;  // file content, or the link target
  int perm = 0644;
};

// Writes the entries in the given order, which the tests use to put a link before the one it
// depends on. It must return void because ASSERT_EQ is used inside, and a failure there ends this
// function but not the calling test.
void WriteZip(const fs::path& zip, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, zip.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.data.c_str());
    // The size has to be known before the header goes out, since libarchive accepts no more data
    // for an entry than its header declared. Directories and links have no data step: a link's
    // target is part of the entry.
    if (e.type == AE_IFREG) archive_entry_set_size(en, e.data.size());
    archive_write_header(a, en);
    if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Freeing the writer also closes it, which writes the zip's central directory. The archive is
  // complete only after this call.
  archive_write_free(a);
}

struct Out {
  int rc;
  std::string err;
};

// Calls an applet directly, with a new FakeRunner and Env each time, so no runner state carries
// over between calls. What the applet prints to io.out is dropped; only the status and error text
// come back.
Out Applet(int (*applet)(const Args&, Env&, AppletIO&), Args args) {
  platform::FakeRunner f;
  Env env{f, "/nonexistent-state"};
  AppletIO io;
  int rc = applet(args, env, io);
  return {rc, io.err};
}

// A file that can't be opened reads as an empty string, not as an error. The polling loops of the
// Open tests depend on this while the output file does not exist yet.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parents and replaces existing content. The stream is a temporary, so the file is
// flushed and closed before the mode is set and before a script could be run. Setting the mode
// explicitly makes it independent of the umask.
void Put(const fs::path& p, const std::string& data, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << data;
  fs::permissions(p, perms);
}

TEST(Ditto, UnpacksFilesLinksAndModes) {
  TempDir t;
  // Contents/ and Contents/MacOS/ have no entries of their own, so unpacking has to create missing
  // parents. Mode 06755 is 0755 plus the set-user-ID and set-group-ID bits.
  WriteZip(t.path / "a.zip", {{"App.app/", AE_IFDIR, "", 0755},
                              {"App.app/Contents/MacOS/run", AE_IFREG, "#!/bin/sh\n", 06755},
                              {"App.app/Contents/Info.plist", AE_IFREG, "<plist/>"},
                              {"App.app/Contents/current", AE_IFLNK, "MacOS/run"}});
  Out o = Applet(DittoApplet, {"-x", "-k", (t.path / "a.zip").string(), (t.path / "out").string()});
  ASSERT_EQ(o.rc, 0) << o.err;
  const fs::path app = t.path / "out/App.app/Contents";
  EXPECT_EQ(Slurp(app / "Info.plist"), "<plist/>");
  auto perms = fs::status(app / "MacOS/run").permissions();
  EXPECT_EQ(perms, fs::perms(0755)) << "exec bits kept, set-id bits dropped";
  EXPECT_EQ(fs::read_symlink(app / "current"), "MacOS/run");
}

// Modes in the archive are the packer's: nothing unpacked is writable by group or others.
TEST(Ditto, DropsGroupAndOtherWriteBits) {
  TempDir t;
  // Clearing the write bits for group and others (022) turns 0777 and 0775 into 0755, 0666 into
  // 0644 and 0620 into 0600. The destination and Contents/MacOS have no entry, yet must come out
  // as 0755 too.
  WriteZip(t.path / "a.zip", {{"App.app/", AE_IFDIR, "", 0777},
                              {"App.app/Contents/", AE_IFDIR, "", 0775},
                              {"App.app/Contents/MacOS/run", AE_IFREG, "#!/bin/sh\n", 0777},
                              {"App.app/Contents/Info.plist", AE_IFREG, "<plist/>", 0666},
                              {"App.app/Contents/notes", AE_IFREG, "x", 0620}});
  // With a usual umask of 022 the kernel would clear these bits itself and the test would prove
  // nothing. The umask belongs to the whole process, so it is restored straight after the call.
  const mode_t umask = ::umask(0);  // an application started with a careless umask
  Out o = Applet(DittoApplet, {"-x", "-k", (t.path / "a.zip").string(), (t.path / "out").string()});
  ::umask(umask);
  ASSERT_EQ(o.rc, 0) << o.err;
  const fs::path app = t.path / "out/App.app";
  struct Want {
    fs::path path;
    unsigned mode;
  };
  for (const Want& w :
       {Want{t.path / "out", 0755}, Want{app, 0755}, Want{app / "Contents", 0755},
        Want{app / "Contents/MacOS", 0755}, Want{app / "Contents/MacOS/run", 0755},
        Want{app / "Contents/Info.plist", 0644}, Want{app / "Contents/notes", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat(w.path.c_str(), &st), 0) << w.path;
    // The mask drops the file type from st_mode but keeps the set-id and sticky bits, so a stray
    // one of those fails the comparison as well.
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
  }
}

TEST(Ditto, RefusesEntriesLeavingTheDestination) {
  struct Case {
    const char* name;
    Entry bad;
    const char* why;
  };
  // Links are judged from the folder they sit in: from App.app/x, "../.." is still the destination
  // and the third ".." leaves it. Likewise App.app/../../evil goes down one level and up two.
  const Case cases[] = {
      {"absolute name", {"/tmp/evil"}, "outside the destination"},
      {"dot-dot", {"../evil"}, "outside the destination"},
      {"dot-dot inside", {"App.app/../../evil"}, "outside the destination"},
      {"absolute link", {"App.app/l", AE_IFLNK, "/etc"}, "link that points outside"},
      {"relative link out", {"App.app/x/l", AE_IFLNK, "../../.."}, "link that points outside"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir t;
    // A harmless entry first: nothing at all may be written when a later one is refused.
    WriteZip(t.path / "a.zip", {{"App.app/ok", AE_IFREG, "ok"}, tc.bad});
    Out o =
        Applet(DittoApplet, {"-x", "-k", (t.path / "a.zip").string(), (t.path / "out").string()});
    EXPECT_EQ(o.rc, 1);
    EXPECT_NE(o.err.find(tc.why), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(t.path / "out"));
    // With out as the destination, "../evil" would land here, right beside it.
    EXPECT_FALSE(fs::exists(t.path / "evil"));
  }
  TempDir t;
  Put(t.path / "junk.zip", "not a zip");
  Out o =
      Applet(DittoApplet, {"-x", "-k", (t.path / "junk.zip").string(), (t.path / "o").string()});
  EXPECT_EQ(o.rc, 1);
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the applet's name.
  EXPECT_EQ(o.err.rfind("ditto: ", 0), 0u) << o.err;
}

// Archives that are refused as a whole, before their content could fill the disk or lead out:
// two links that each stay inside but lead outside together, and content far larger than any
// application unpacked from an archive of that size (a few kilobytes of zeros that expand to
// tens of megabytes).
TEST(Ditto, RefusesLinkPairsLeadingOutAndArchivesThatExpandBeyondTheBound) {
  const std::string zeros(32u << 20, '\0');
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* why;
  };
  // On its own a/l is harmless: ".." from a/ is the destination itself. As text a/l/.. looks like
  // a/, but following the link first reaches the destination and the ".." then leaves it. With m
  // named first, a/l is still unread when m comes up, so links can't be judged in reading order
  // alone. In the loop, p leads to q/x, then p/y/x, and never resolves.
  const Case cases[] = {
      {"a link through a link",
       {{"a/", AE_IFDIR, "", 0755}, {"a/l", AE_IFLNK, ".."}, {"m", AE_IFLNK, "a/l/.."}},
       "link that points outside the destination: m"},
      {"a link through a link, named first",
       {{"m", AE_IFLNK, "a/l/../x"}, {"a/", AE_IFDIR, "", 0755}, {"a/l", AE_IFLNK, ".."}},
       "link that points outside the destination: m"},
      {"a loop of links", {{"p", AE_IFLNK, "q/x"}, {"q", AE_IFLNK, "p/y"}},
       "link that points outside the destination"},
      {"zeros that expand a thousandfold",
       {{"App.app/Contents/Info.plist", AE_IFREG, "<plist/>"},
        {"App.app/Contents/Resources/pad", AE_IFREG, zeros}},
       "refusing an archive that unpacks to more than"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir t;
    WriteZip(t.path / "a.zip", tc.entries);
    Out o =
        Applet(DittoApplet, {"-x", "-k", (t.path / "a.zip").string(), (t.path / "out").string()});
    EXPECT_EQ(o.rc, 1);
    EXPECT_NE(o.err.find(tc.why), std::string::npos) << o.err;
    std::error_code ec;
    // The error_code overload returns false when the path can't be examined, where the plain one
    // would throw and end the test.
    EXPECT_FALSE(fs::exists(t.path / "out/App.app/Contents/Resources/pad", ec));
    EXPECT_FALSE(fs::exists(t.path / "out/m", ec));
  }
  // A link to a link that stays inside is an ordinary bundle's (Versions/Current -> A).
  TempDir t;
  // F/lib resolves through Current to F/Versions/A/lib, which the archive doesn't contain. A
  // dangling link is accepted as long as it stays inside.
  WriteZip(t.path / "a.zip", {{"F/Versions/A/", AE_IFDIR, "", 0755},
                              {"F/Versions/Current", AE_IFLNK, "A"},
                              {"F/lib", AE_IFLNK, "Versions/Current/lib"}});
  Out o = Applet(DittoApplet, {"-x", "-k", (t.path / "a.zip").string(), (t.path / "out").string()});
  EXPECT_EQ(o.rc, 0) << o.err;
}

std::array<uint8_t, 32> Seed(char fill) {
  std::array<uint8_t, 32> s{};
  s.fill(static_cast<uint8_t>(fill));
  return s;
}

// Makes an unsigned bundle with a plain file, an executable and a link, one for each kind of
// change the Codesign cases make.
fs::path MakeBundle(const fs::path& dir) {
  fs::path b = dir / "App.app";
  Put(b / "Contents/Info.plist", "<dict/>");
  Put(b / "Contents/MacOS/App", "#!/bin/sh\n", fs::perms(0755));
  fs::create_symlink("MacOS/App", b / "Contents/link");
  return b;
}

TEST(Codesign, OnlyTheVendorsUntouchedSignaturePasses) {
  // The seed has to belong to the key that verification has built in. If the two differ, the
  // "untouched" case fails.
  std::string seedFile = NV_TEST_SIGNING_SEED;
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle)> edit;  // after signing with the vendor key
    const char* err;                                   // "" = verifies
  };
  // The edits separate what a signature covers: dropping the exec bit leaves the content alone,
  // and the retargeted link still points inside the bundle. Signing with another key leaves a
  // signature that fits the files, so only the key can give it away.
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, ""},
      {"file changed", [](const fs::path& b) { Put(b / "Contents/Info.plist", "<x/>"); },
       "invalid signature"},
      {"file added", [](const fs::path& b) { Put(b / "Contents/extra", ""); }, "invalid signature"},
      {"exec bit dropped",
       [](const fs::path& b) { fs::permissions(b / "Contents/MacOS/App", fs::perms(0644)); },
       "invalid signature"},
      {"link retargeted",
       [](const fs::path& b) {
         // create_symlink fails when the name exists, so the old link has to go first.
         fs::remove(b / "Contents/link");
         fs::create_symlink("Info.plist", b / "Contents/link");
       },
       "invalid signature"},
      {"link out of the bundle",
       [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "Contents/out"); },
       "invalid destination for symbolic link"},
      {"unsigned", [](const fs::path& b) { fs::remove_all(b / "Contents/_CodeSignature"); },
       "code object is not signed at all"},
      {"signed by another key",
       [](const fs::path& b) { ASSERT_FALSE(SignBundle(b.string(), Seed('k'))); },
       "invalid signature"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir t;
    fs::path b = MakeBundle(t.path);
    Out s = Applet(CodesignApplet, {"--sign", seedFile, b.string()});
    ASSERT_EQ(s.rc, 0) << s.err;
    tc.edit(b);
    Out v = Applet(CodesignApplet, {"--verify", "--deep", "--strict", b.string()});
    EXPECT_EQ(v.rc, *tc.err ? 1 : 0) << v.err;
    EXPECT_NE(v.err.find(tc.err), std::string::npos) << v.err;
  }
}

TEST(Open, StartsTheBundlesExecutableDetached) {
  TempDir t;
  fs::path b = t.path / "App.app";
  Put(b / "Contents/Info.plist",
      "<plist><dict>\n<key>CFBundleExecutable</key>\n<string>App</string>\n</dict></plist>");
  // From Contents/MacOS, where the script lies, three levels up is the temporary folder, so the
  // mark appears beside App.app.
  Put(b / "Contents/MacOS/App", "#!/bin/sh\necho started > \"$(dirname \"$0\")/../../../mark\"\n",
      fs::perms(0755));
  Out o = Applet(OpenApplet, {b.string()});
  ASSERT_EQ(o.rc, 0) << o.err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The shell creates the file before echo writes to it, so the loop waits for the full content,
  // not for existence. The deadline stops a failed start from hanging the test.
  while (Slurp(t.path / "mark") != "started\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(Slurp(t.path / "mark"), "started\n");

  Out missing = Applet(OpenApplet, {(t.path / "Nope.app").string()});
  EXPECT_EQ(missing.rc, 1);
  EXPECT_EQ(missing.err, "The file " + (t.path / "Nope.app").string() + " does not exist.\n");
}


// A URL goes to the desktop's opener found on PATH, as one argument; without one, macOS's text.
TEST(Open, HandsAURLToXdgOpen) {
  TempDir t;
  Put(t.path / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/got\"\n",
      fs::perms(0755));
  const char* before = ::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  ::setenv("PATH", (t.path.string() + ":/usr/bin:/bin").c_str(), 1);
  // The characters &, ;, $() and backticks would be acted on by a shell. Getting them back
  // unchanged shows that the URL did not pass through one.
  const std::string url = "https://accounts.example/o/oauth2/v2/auth?a=1&b=x%20y;$(id)`id`";
  Out o = Applet(OpenApplet, {url});
  Out none = o;
  ::setenv("PATH", (t.path / "empty").c_str(), 1);
  // PATH now names only a folder that doesn't exist, so no opener can be found, not even one
  // installed on the machine.
  none = Applet(OpenApplet, {"https://example.org/"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(o.rc, 0) << o.err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Slurp(t.path / "got").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(Slurp(t.path / "got"), "1|" + url);
  EXPECT_EQ(none.rc, 1);
  EXPECT_EQ(none.err, "No application knows how to open URL https://example.org/.\n");
}

}  // namespace
}  // namespace nv::macemu
