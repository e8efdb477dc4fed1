// The device's identity key file, and the two facts that describe the device to the fleet
// console (program revision and computer name).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/clientapp/startup/services.h"
#include "platform/runner.h"

namespace nv::clientapp {

// Loads the identity key, or mints one when the file is missing or holds no key. Never fails
// the run: every problem is logged and gives no key (the client then signs in with the token
// alone). A key file is written without following links, mode 0600, and as root given to the
// owner of its folder.
std::optional<PrivateKey> loadIdentityKey(const std::string& path);
// The start-up's form: as root, a file that is there but not a hand-over file root may read
// (a link, another account's file, not a regular file) is an error that ends the start; the
// rest is loadIdentityKey.
Result<std::optional<PrivateKey>> readIdentityKey(const std::string& path);
// chownToDirOwner, with a failure only logged.
void giveKeyToItsOwner(const std::string& path);

// The first 7 characters of the revision the build recorded, or "" when it recorded fewer.
std::string buildRevision();
std::string buildRevisionFrom(std::string_view recorded);

// The user-visible computer name, else the host name without one trailing ".local", else "".
std::string computerName(platform::CommandRunner& runner);
// "/usr/sbin/scutil --get ComputerName" (1 s), trimmed; "" on any failure.
std::string platformComputerName(platform::CommandRunner& runner);
// The naming rule with the host name given (nullopt: it cannot be read).
std::string computerNameFrom(std::string_view platformName, std::optional<std::string> hostName);

// The identifier this machine reports when -client-id is not given: the first 8 bytes of the
// SHA-256 of the host name, URL-safe base64 without padding. Stable across runs and restarts,
// and it does not reveal the host name.
std::string StableClientID();
std::string StableClientIDFor(std::string_view hostName);

}  // namespace nv::clientapp
