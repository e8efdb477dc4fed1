// Joining a network from an invite link and leaving it again: the pieces that decide what the
// TOML file holds afterwards.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/auth/devicekey.h"
#include "client/config/client.h"
#include "common/error.h"

namespace nv::clientapp {

struct JoinLink {
  std::string server, token, name, coord;
};

// An invite link, or its bare query ("token=...&server=...", with or without a leading "?").
Result<JoinLink> parseJoinURL(const std::string& raw);

// "id" or "id:kind" entries, comma-separated: trimmed, kind lower-cased, empty entries and
// repeated ids dropped.
std::vector<std::pair<std::string, std::string>> parseExtraNetworks(const std::string& list);

// The joined network becomes the primary one; the previous primary stays on as an extra.
std::string mergeJoinExtras(const std::string& existing, const std::string& oldPrimary,
                            const std::string& newID);

struct Membership {
  std::string networkID, networkKind, extraNetworks;
};
// What remains after leaving leaveID; the first remaining network becomes the primary one.
Membership dropLocalMembership(const std::string& leaveID, const config::Client& cfg);

// The service's API root from an address as a join link or -auth-url gives it: "https://" in
// front when it names no scheme, no trailing "/".
std::string joinServiceRoot(const std::string& server);
// The service's API root for a leave: auth_url (which -join records), else the tunnel server's
// host on port 8445.
std::string joinLeaveRoot(const config::Client& cfg);

// This machine's host name; empty when unknown.
std::string HostName();

// The id this device joins under, kept in "device-id" beside the configuration.
std::string joinDeviceID(const std::string& cfgPath);

// The one-shot modes: each prints its one line on standard output.
Error redeemJoin(const std::string& joinRaw, const std::string& cfgPath,
                 const std::string& deviceKeyPath, bool tlsSkipVerify);
// serviceURL (-auth-url) names the service; empty: the configuration's, as joinLeaveRoot says.
Error leaveJoinedNetwork(const std::string& networkID, const std::string& cfgPath,
                         const std::string& deviceKeyPath, bool tlsSkipVerify,
                         const std::string& serviceURL = "");
// Asks the service at root to revoke this device's membership, signed with the device key.
Error postJoinLeave(const std::string& root, const auth::PrivateKey& priv,
                    const std::string& networkID, bool tlsSkipVerify);

// A top-level TOML value; an empty text deletes its key.
using TOMLValue = std::variant<std::string, bool, std::vector<std::string>>;

// Sets or deletes top-level keys and writes the whole file back (0600 when created; comments
// and layout are not kept).
Error patchClientTOML(const std::string& path, const std::map<std::string, TOMLValue>& patch);

}  // namespace nv::clientapp
