// The tools the application's self-update drives: `ditto -x -k` (unpack a zip archive),
// `codesign --verify` / `codesign --sign` (the vendor's signature over an application folder)
// and `open` (start an application folder's executable, detached; a URL goes to the desktop's
// URL opener, xdg-open, as macOS hands it to the scheme's handler).
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "platform/macemu/applets.h"
#include "platform/macemu/bundlesig.h"
#include "platform/macemu/desktopproxy.h"

#ifndef NV_VENDOR_SIGNING_KEY
#error "NV_VENDOR_SIGNING_KEY (64 hex characters) must be set by the build"
#endif

namespace nv::macemu {
namespace fs = std::filesystem;

namespace {

int Fail(AppletIO& io, const std::string& tool, const std::string& msg, int rc = 1) {
  io.err += tool + ": " + msg + "\n";
  return rc;
}

// An entry name that stays inside the destination: relative, no "..", not empty.
bool SafeName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  fs::path p = fs::path(name).lexically_normal();
  for (const auto& part : p)
    if (part == "..") return false;
  return !p.empty() && p != ".";
}

std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& p : fs::path(path)) {
    const std::string s = p.string();
    if (!s.empty() && s != "/") out.push_back(s);
  }
  return out;
}

// Where the link name leads once unpacked, following the archive's own links on the way (as the
// file system will): false when any step leaves the destination. Links are judged together, so
// that two that each stay inside cannot lead outside as a pair (a/l -> .., m -> a/l/..).
bool LinkInside(const std::map<std::string, std::string>& links, const std::string& name) {
  std::vector<std::string> at = Parts(fs::path(name).parent_path().string());
  std::deque<std::string> todo;
  auto push = [&](const std::string& target) {
    auto parts = Parts(target);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  const std::string& first = links.at(name);
  if (first.empty() || first[0] == '/') return false;
  push(first);
  int hops = 0;
  while (!todo.empty()) {
    const std::string c = todo.front();
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(c);
    std::string joined;
    for (const auto& p : at) joined += (joined.empty() ? "" : "/") + p;
    auto it = links.find(joined);
    if (it == links.end()) continue;
    if (++hops > 40 || it->second.empty() || it->second[0] == '/') return false;
    at.pop_back();
    push(it->second);
  }
  return true;
}

// The most an update may unpack to: a bounded multiple of its archive (an application folder
// compresses a few times, never a thousand), at most 4 GiB, and never more than nine tenths of
// the free space where it unpacks.
constexpr uint64_t kMaxRatio = 100;
constexpr uint64_t kMaxUnpacked = 4ull << 30;
constexpr uint64_t kEntryCost = 512;  // each entry's share, so that a flood of empty ones counts

uint64_t UnpackLimit(const std::string& zip, const std::string& dest) {
  std::error_code ec;
  const uint64_t archive = fs::file_size(zip, ec);
  uint64_t limit = std::min<uint64_t>(ec ? 0 : archive * kMaxRatio, kMaxUnpacked);
  struct statvfs vs {};
  if (::statvfs(dest.c_str(), &vs) == 0) {
    const uint64_t avail = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
    limit = std::min<uint64_t>(limit, avail / 10 * 9);
  }
  return limit;
}

struct ArchiveReader {
  archive* a = archive_read_new();
  explicit ArchiveReader(const std::string& path) {
    archive_read_support_format_zip(a);
    opened = archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK;
  }
  ~ArchiveReader() { archive_read_free(a); }
  bool opened = false;
};

std::string TooLarge(uint64_t limit) {
  return "refusing an archive that unpacks to more than " + std::to_string(limit) +
         " bytes (its size, and the free space where it unpacks)";
}

// Every entry is judged before anything is written, so a refused archive leaves dest as it was.
std::string CheckArchive(const std::string& zip, uint64_t limit) {
  ArchiveReader r(zip);
  std::map<std::string, std::string> links;
  uint64_t declared = 0;
  if (!r.opened) return std::string("Couldn't read the archive: ") + archive_error_string(r.a);
  archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(r.a, &e)) == ARCHIVE_OK) {
    const char* n = archive_entry_pathname(e);
    std::string name = n ? n : "";
    if (!SafeName(name)) return "refusing an entry outside the destination: " + name;
    if (archive_entry_hardlink(e)) return "refusing a hard link: " + name;
    mode_t type = archive_entry_filetype(e);
    declared += kEntryCost + (archive_entry_size_is_set(e)
                                  ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0))
                                  : 0);
    if (declared > limit) return TooLarge(limit);
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      std::string key;
      for (const auto& p : Parts(fs::path(name).lexically_normal().string()))
        key += (key.empty() ? "" : "/") + p;
      links[key] = t ? t : "";
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return "refusing a special file: " + name;
    }
    archive_read_data_skip(r.a);
  }
  if (rc != ARCHIVE_EOF)
    return std::string("Couldn't read the archive: ") + archive_error_string(r.a);
  for (const auto& [name, target] : links) {
    (void)target;
    if (!LinkInside(links, name))
      return "refusing a link that points outside the destination: " + name;
  }
  return {};
}

int Ditto(const Args& args, AppletIO& io) {
  if (args.size() != 4 || args[0] != "-x" || args[1] != "-k")
    return Fail(io, "ditto", "usage: ditto -x -k <archive> <destination>");
  const std::string& zip = args[2];
  // The free space is that of the destination's file system: its nearest existing folder.
  fs::path probe = fs::absolute(args[3]);
  std::error_code pec;
  while (probe.has_parent_path() && probe != probe.parent_path() && !fs::exists(probe, pec))
    probe = probe.parent_path();
  const uint64_t limit = UnpackLimit(zip, probe.string());
  if (std::string why = CheckArchive(zip, limit); !why.empty()) return Fail(io, "ditto", why);
  // Folders made along the way (the destination, those the archive only implies) take the
  // process's umask: never one that lets others write.
  struct UmaskGuard {
    mode_t old = ::umask(022);
    UmaskGuard() { ::umask(old | 022); }
    ~UmaskGuard() { ::umask(old); }
  } umaskGuard;
  std::error_code ec;
  fs::create_directories(args[3], ec);
  // The names were judged above; the real path keeps the symlink check from tripping over
  // links above the destination.
  const fs::path dest = ec ? fs::path() : fs::canonical(args[3], ec);
  if (ec) return Fail(io, "ditto", args[3] + ": " + ec.message());

  ArchiveReader r(zip);
  archive* w = archive_write_disk_new();
  archive_write_disk_set_options(w, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                        ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                        ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::string failure;
  archive_entry* e;
  // The sizes an archive declares are its own word: what is written is counted as it is written.
  uint64_t written = 0;
  while (failure.empty() && archive_read_next_header(r.a, &e) == ARCHIVE_OK) {
    written += kEntryCost;
    if (written > limit) {
      failure = TooLarge(limit);
      break;
    }
    archive_entry_set_pathname(e, (dest / archive_entry_pathname(e)).c_str());
    // No set-id bits, and nothing another account could write to: the signature does not
    // cover modes, so an archive could otherwise install a program anyone may replace.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
    if (archive_write_header(w, e) != ARCHIVE_OK) {
      failure = archive_error_string(w);
      break;
    }
    const void* buf;
    size_t size;
    la_int64_t off;
    int rc;
    while ((rc = archive_read_data_block(r.a, &buf, &size, &off)) == ARCHIVE_OK) {
      written += size;
      if (written > limit) {
        failure = TooLarge(limit);
        break;
      }
      if (archive_write_data_block(w, buf, size, off) != ARCHIVE_OK) {
        failure = archive_error_string(w);
        break;
      }
    }
    if (failure.empty() && rc != ARCHIVE_EOF) failure = archive_error_string(r.a);
    if (!failure.empty()) break;
    if (failure.empty() && archive_write_finish_entry(w) != ARCHIVE_OK)
      failure = archive_error_string(w);
  }
  archive_write_free(w);
  if (!failure.empty()) return Fail(io, "ditto", failure);
  return 0;
}

std::array<uint8_t, 32> VendorKey() {
  std::array<uint8_t, 32> key{};
  auto b = HexDecode(NV_VENDOR_SIGNING_KEY);
  if (b && b->size() == key.size()) std::copy(b->begin(), b->end(), key.begin());
  return key;
}

int Codesign(const Args& args, AppletIO& io) {
  bool verify = false;
  std::string keyFile, path;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--verify" || a == "-v") {
      verify = true;
    } else if ((a == "--sign" || a == "-s") && i + 1 < args.size()) {
      keyFile = args[++i];
    } else if (a == "--deep" || a == "--strict" || a == "--force" || a == "-f") {
      // Every check is deep and strict here; signing always replaces.
    } else if (!a.empty() && a[0] == '-') {
      return Fail(io, "codesign", "unknown option " + a, 2);
    } else if (path.empty()) {
      path = a;
    } else {
      return Fail(io, "codesign", "only one path is supported", 2);
    }
  }
  if (path.empty() || verify == !keyFile.empty())
    return Fail(io, "codesign",
                "usage: codesign --verify [--deep] [--strict] <path> | "
                "codesign --sign <key file> <path>",
                2);
  if (verify) {
    if (Error err = VerifyBundle(path, VendorKey())) {
      io.err += err.Message() + "\n";
      return 1;
    }
    return 0;
  }
  std::ifstream in(keyFile);
  std::string hex;
  in >> hex;
  auto seed = HexDecode(hex);
  if (!seed || seed->size() != 32) return Fail(io, "codesign", keyFile + ": not a signing key");
  std::array<uint8_t, 32> s{};
  std::copy(seed->begin(), seed->end(), s.begin());
  if (Error err = SignBundle(path, s)) return Fail(io, "codesign", err.Message());
  return 0;
}

// CFBundleExecutable of an XML property list; empty when absent.
std::string BundleExecutable(const fs::path& bundle) {
  std::ifstream in(bundle / "Contents/Info.plist");
  std::stringstream ss;
  ss << in.rdbuf();
  static const std::regex re(R"(<key>\s*CFBundleExecutable\s*</key>\s*<string>([^<]*)</string>)");
  std::smatch m;
  std::string text = ss.str();
  if (!std::regex_search(text, m, re)) return {};
  return m[1].str();
}


// "scheme:..." as RFC 3986 spells a scheme, and no file of that name (a folder path has no
// scheme before its first "/", but a relative name may hold a colon).
bool IsURL(const std::string& s) {
  static const std::regex re(R"(^[A-Za-z][A-Za-z0-9+.-]*:\S+$)");
  std::error_code ec;
  return std::regex_match(s, re) && !fs::exists(s, ec);
}

// The first executable of that name in PATH.
std::string FindInPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

int OpenURL(const std::string& url, AppletIO& io) {
  const std::string opener = FindInPath("xdg-open");
  if (opener.empty() || !StartDetached({opener, url})) {
    io.err += "No application knows how to open URL " + url + ".\n";
    return 1;
  }
  return 0;
}

int Open(const Args& args, AppletIO& io) {
  if (args.size() != 1) return Fail(io, "open", "usage: open <application folder | URL>");
  if (IsURL(args[0])) return OpenURL(args[0], io);
  const fs::path bundle = args[0];
  std::error_code ec;
  if (!fs::exists(bundle, ec)) {
    io.err += "The file " + bundle.string() + " does not exist.\n";
    return 1;
  }
  const std::string exe = BundleExecutable(bundle);
  const fs::path program = bundle / "Contents/MacOS" / exe;
  if (exe.empty() || exe.find('/') != std::string::npos || ::access(program.c_str(), X_OK) != 0)
    return Fail(io, "open", "no application to start in " + bundle.string());
  if (!StartDetached({program.string()})) return Fail(io, "open", "fork failed");
  return 0;
}

}  // namespace

int DittoApplet(const Args& args, Env&, AppletIO& io) { return Ditto(args, io); }
int CodesignApplet(const Args& args, Env&, AppletIO& io) { return Codesign(args, io); }
int OpenApplet(const Args& args, Env&, AppletIO& io) {
  if (args.size() == 1 && IsNetworkPreferencesURL(args[0])) return OpenProxySettings(io);
  return Open(args, io);
}

}  // namespace nv::macemu
