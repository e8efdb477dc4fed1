/*
 * Provides the key a device signs in with and the texts that describe the machine: build revision,
 * computer name and client id. At start-up readIdentityKey puts a stricter check for root in front
 * of loadIdentityKey, which reads the key file, replaces one that holds no key, or makes a missing
 * one. A key problem in loadIdentityKey is logged and gives no key, so the run goes on without a
 * device identity. The naming and hashing rules are split from the system calls that feed them, so
 * they can be run on given values.
 */
#include "client/clientapp/account/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cerrno>

#include "client/auth/account.h"
#include "client/auth/devicekey.h"
#include "client/auth/handover.h"
#include "client/clientapp/account/tokenfiles.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/strings.h"

namespace nv::clientapp {
namespace {

#ifdef NV_BUILD_REVISION
constexpr std::string_view kRecordedRevision = NV_BUILD_REVISION;
#else
constexpr std::string_view kRecordedRevision = "";
#endif

}  // namespace

void giveKeyToItsOwner(const std::string& path) {
  if (Error e = chownToDirOwner(path)) {
    log::Printf(
        "auth: identity key at {} stays owned by root ({}) — an un-elevated run will not see it",
        path, e);
  }
}

namespace {

// Removes the file at path through its folder walked without another account's links.
Error RemoveNoFollow(const std::string& path) {
  // The path is split into folder and last name: "/home/u/key" gives "/home/u" and "key", "/key"
  // gives "/", and a bare "key" gives ".".
  size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto walked = auth::OpenFolderNoFollow(dir);
  if (!walked.ok()) return walked.error();
  const int dfd = *walked;
  // Removing by name relative to the opened folder keeps the removal in the folder that was
  // walked, even if the path is changed meanwhile. unlinkat removes a link itself, not its target.
  const int rc = ::unlinkat(dfd, path.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), 0);
  // errno is saved at once because close may overwrite it.
  const int err = errno;
  ::close(dfd);
  // A file that is already gone counts as removed.
  if (rc != 0 && err != ENOENT) return Error::FromErrno("remove " + path, err);
  return {};
}

}  // namespace

std::optional<PrivateKey> loadIdentityKey(const std::string& path) {
  // The key is the account's: read, replaced and made with its rights when root runs for it.
  auth::AsFilesAccount as;
  if (as.error()) {
    log::Printf("auth: cannot read identity key at {} ({}) — connecting without a device identity, "
                "which means sharing one address with this account's other devices",
                path, as.error());
    return std::nullopt;
  }
  // Run as root in a folder the user controls, following a link here would let the folder's
  // owner hand us another account's key to sign in with; a link is read as no key at all.
  struct stat st {};
  // A link is given the error ELOOP, which is neither "missing" nor "bad format" below, so the
  // link stays in place and no new key is minted.
  Result<PrivateKey> key = (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                               ? Result<PrivateKey>(Error::FromErrno("open " + path, ELOOP))
                               : auth::LoadKey(path);
  if (key.ok()) {
    giveKeyToItsOwner(path);
    return *key;
  }
  // A missing file goes straight on to minting. A file that was read but holds no key is removed
  // first. With any other error, such as denied access, the file is left alone, because it may
  // hold a good key and a new one would change the device's identity.
  if (key.error().Errno() != ENOENT) {
    if (!key.error().Is(auth::ErrKeyFormat)) {
      log::Printf(
          "auth: cannot read identity key at {} ({}) — connecting without a device identity, "
          "which means sharing one address with this account's other devices",
          path, key.error());
      return std::nullopt;
    }
    log::Printf(
        "auth: identity key at {} is unreadable as a key — minting a new one, this device gets "
        "a new address",
        path);
    if (Error e = RemoveNoFollow(path)) {
      log::Printf(
          "auth: cannot replace the identity key at {} ({}) — connecting without a "
          "device identity",
          path, e);
      return std::nullopt;
    }
  }
  auto fresh = auth::LoadOrGenerateKey(path);
  if (!fresh.ok()) {
    log::Printf(
        "auth: cannot create an identity key at {} ({}) — connecting without a device "
        "identity",
        path, fresh.error());
    return std::nullopt;
  }
  giveKeyToItsOwner(path);
  return *fresh;
}

Result<std::optional<PrivateKey>> readIdentityKey(const std::string& path) {
  // As root, the file is opened here just to run the hand-over checks, and the descriptor is
  // closed unused. A missing file passes, since loadIdentityKey will make it.
  if (::geteuid() == 0) {
    auto fd = auth::OpenHandOverFile(path);
    if (fd.ok()) {
      ::close(*fd);
    } else if (fd.error().Errno() != ENOENT) {
      return fd.error();
    }
  }
  return loadIdentityKey(path);
}

std::string buildRevisionFrom(std::string_view recorded) {
  if (recorded.size() < 7) return "";
  return std::string(recorded.substr(0, 7));
}

std::string buildRevision() { return buildRevisionFrom(kRecordedRevision); }

std::string platformComputerName(platform::CommandRunner& runner) {
  platform::Command cmd;
  cmd.name = "/usr/sbin/scutil";
  cmd.args = {"--get", "ComputerName"};
  cmd.output = platform::OutputMode::kStdout;
  cmd.timeout = std::chrono::seconds(1);
  auto res = runner.Run(cmd);
  // A failure or timeout gives "", which sends computerName on to the host name.
  if (res.err) return "";
  return std::string(TrimSpace(res.output));
}

std::string computerNameFrom(std::string_view platformName, std::optional<std::string> hostName) {
  if (!platformName.empty()) return std::string(platformName);
  if (!hostName) return "";
  std::string h = *hostName;
  // Six characters are the length of ".local", and one suffix is cut: "a.local.local" becomes
  // "a.local".
  if (h.ends_with(".local")) h.resize(h.size() - 6);
  return h;
}

std::string computerName(platform::CommandRunner& runner) {
  std::string name = platformComputerName(runner);
  if (!name.empty()) return name;
  char buf[256] = {};
  std::optional<std::string> host;
  // The buffer starts zeroed and its last byte is withheld from gethostname, so a cut-off name is
  // still terminated.
  if (::gethostname(buf, sizeof buf - 1) == 0) host = std::string(buf);
  return computerNameFrom(name, host);
}

std::string StableClientIDFor(std::string_view hostName) {
  uint8_t sum[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const uint8_t*>(hostName.data()), hostName.size(), sum);
  // Changing the number of bytes or the encoding would give existing machines a new id.
  return Base64URLEncode(std::span<const uint8_t>(sum, 8));
}

std::string StableClientID() {
  // An unreadable host name hashes as the empty one, as before: the id stays stable.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = 0;
  return StableClientIDFor(buf);
}

}  // namespace nv::clientapp
