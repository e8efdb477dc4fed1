/*
 * Reduces a bundle to one text with a line per entry, then signs or checks that text. SignBundle
 * and VerifyBundle each have BundleListing walk the folder afresh and hand the result to
 * devicesign, so the text must come out byte for byte the same on both sides. Apart from the
 * bundle itself, only the signature file passes between them. A change to the line format makes
 * existing signatures fail.
 */
#include "platform/macemu/bundlesig.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/devicesign.h"
#include "common/encoding.h"
#include "common/files.h"

namespace nv::macemu {
namespace fs = std::filesystem;

namespace {

// Heads the listing, so a signature the same key made over other data does not pass for a bundle
// signature.
constexpr char kDomain[] = "norvane-codesign-v1\n";

// Whether a link's target, taken relative to the link's folder, stays inside the bundle.
bool LinkStaysInside(const fs::path& rel, const fs::path& target) {
  if (target.is_absolute()) return false;
  // From Contents/Frameworks/A, the target ../MacOS/t becomes Contents/MacOS/t and passes;
  // ../../../x becomes ../x and fails.
  fs::path joined = (rel.parent_path() / target).lexically_normal();
  return !joined.empty() && *joined.begin() != "..";
}

// Holds the whole file in memory while hashing. An empty file gives the hash of the empty string.
Result<std::string> FileHash(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Error::New("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return devicesign::Sha256Hex(ss.str());
}

}  // namespace

Result<std::string> BundleListing(const std::string& bundle) {
  std::error_code ec;
  // symlink_status does not follow links, so a bundle path that is itself a link is refused.
  if (!fs::is_directory(fs::symlink_status(bundle, ec)))
    return Error::New(bundle + ": No such file or directory");
  std::vector<std::pair<std::string, std::string>> lines;  // path, line
  for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), bundle);
    const std::string r = rel.generic_string();
    // The signature cannot cover itself; leaving its folder out also lets a signed bundle be
    // signed again.
    if (r == "Contents/_CodeSignature") {
      it.disable_recursion_pending();
      continue;
    }
    // Entries are one per line, so a line break in a name could make one entry read as two.
    if (r.find('\n') != std::string::npos) return Error::New("invalid file name in bundle");
    fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      fs::path target = fs::read_symlink(it->path(), ec);
      if (ec || !LinkStaysInside(rel, target))
        return Error::New("invalid destination for symbolic link in bundle");
      lines.push_back({r, "link " + target.string() + " " + r + "\n"});
    } else if (fs::is_directory(st)) {
      lines.push_back({r, "dir " + r + "\n"});
    } else if (fs::is_regular_file(st)) {
      auto h = FileHash(it->path());
      if (!h.ok()) return h.error();
      // Only the owner's bit counts: 0755 and 0700 both give x, 0644 gives a dash.
      bool exec = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
      lines.push_back({r, std::string("file ") + (exec ? "x " : "- ") + *h + " " + r + "\n"});
    } else {
      return Error::New("unsupported file type in bundle: " + r);
    }
  }
  // An error while walking ends the loop early; without this check a partial listing would be
  // returned.
  if (ec) return Error::New(bundle + ": " + ec.message());
  // Directory order is unspecified, so sorting is what makes two walks agree.
  std::sort(lines.begin(), lines.end());
  std::string out = kDomain;
  for (const auto& l : lines) out += l.second;
  return out;
}

Error SignBundle(const std::string& bundle, const std::array<uint8_t, 32>& seed) {
  auto listing = BundleListing(bundle);
  if (!listing.ok()) return listing.error();
  auto key = devicesign::KeyFromSeed(seed.data());
  if (!key) return Error::New("unusable signing key");
  auto sig = devicesign::Sign(*key, *listing);
  if (!sig) return Error::New("signing failed");
  std::error_code ec;
  fs::create_directories(fs::path(bundle) / "Contents/_CodeSignature", ec);
  if (ec) return Error::New(bundle + ": " + ec.message());
  return WriteFile((fs::path(bundle) / kSignatureFile).string(),
                   HexEncode(std::span<const uint8_t>(sig->data(), sig->size())) + "\n", 0644);
}

Error VerifyBundle(const std::string& bundle, const std::array<uint8_t, 32>& publicKey) {
  std::ifstream in(fs::path(bundle) / kSignatureFile);
  if (!in) {
    if (!fs::is_directory(bundle)) return Error::New(bundle + ": No such file or directory");
    return Error::New(bundle + ": code object is not signed at all");
  }
  std::string sigHex;
  in >> sigHex;
  auto sig = HexDecode(sigHex);
  // An Ed25519 signature is 64 bytes, written as 128 hex digits.
  if (!sig || sig->size() != 64) return Error::New(bundle + ": invalid signature format");
  auto listing = BundleListing(bundle);
  if (!listing.ok()) return Error::New(bundle + ": " + listing.error().Message());
  const bool ok = devicesign::Verify(publicKey, *listing, *sig);
  if (!ok) return Error::New(bundle + ": invalid signature (code or signature have been modified)");
  return {};
}

}  // namespace nv::macemu
