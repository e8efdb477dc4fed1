// The -join and -leave-network one-shot modes.
#include "client/clientapp/account/join.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/auth/devicekey.h"
#include "client/jsonout/jsonout.h"
#include "client/clientapp/account/join_http.h"
#include "common/devicesign.h"
#include "common/encoding.h"
#include "common/strings.h"

namespace nv::clientapp {
namespace {

using json = nlohmann::json;

// Used when no configuration path is given; redeemJoin also names it in its hint to users who may
// not write there.
constexpr const char* kDefaultConfig = "/etc/nv-client/client.toml";

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string SettlePath(const std::string& p) { return p.empty() ? kDefaultConfig : p; }

std::string Folder(const std::string& cfgPath) {
  return std::filesystem::path(cfgPath).parent_path().string();
}

// With a bare file name such as "client.toml" the parent is empty, so the result is the plain name
// in the working directory.
std::string InFolder(const std::string& cfgPath, const char* name) {
  return (std::filesystem::path(cfgPath).parent_path() / name).string();
}

// A missing file gives a default configuration, so a first join can start from nothing.
// leaveJoinedNetwork has to check for the file itself before calling this.
Result<config::Client> LoadConfig(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return config::Client{};
  auto c = config::LoadClient(path);
  if (!c.ok()) return Error::Wrap("config", c.error());
  return c;
}

// A value of spaces counts as blank, but the chosen value is returned untrimmed. Callers list the
// candidates from strongest to weakest.
std::string FirstNotBlank(std::initializer_list<std::string> vs) {
  for (const auto& v : vs) {
    if (!TrimSpace(v).empty()) return v;
  }
  return "";
}

std::string BodyOrStatus(const JoinAnswer& a) {
  std::string b = Trim(a.body);
  return b.empty() ? a.statusText : b;
}

// A string field of the answer; a present value of another type fails the decode.
bool Field(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // An absent or null field leaves out as it was, so the caller's initial value stands.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Proves the leave with the device key: the signature covers "leave:" followed by the trimmed id,
// and the same trimmed id goes into the body so that the two agree. An empty error means the
// service no longer counts the device as a member.
Error postJoinLeave(const std::string& root, const auth::PrivateKey& priv,
                    const std::string& networkID, bool tlsSkipVerify) {
  if (root.empty()) return Error::New("no server/auth_url in config");
  std::string id = Trim(networkID);
  auto sig = auth::Sign(priv, "leave:" + id);
  if (!sig) return Error::New("leave: signing failed");
  jsonout::JsonOut b;
  b.BeginObject().Key("networkId").String(id).Key("pubKey").String(auth::PubKeyHex(priv));
  b.Key("sig").String(HexEncode(std::span<const uint8_t>(*sig))).EndObject();
  auto a = JoinPost(root + "/join/leave", b.Text(), tlsSkipVerify);
  if (!a.ok()) return Error::Wrap("POST /join/leave", a.error());
  // 404 counts as success, so a leave can be repeated after the service has already forgotten the
  // membership.
  if (a->status == 200 || a->status == 404) return Error();
  if (a->status == 403) return Errorf("leave rejected (HTTP 403): {}", Trim(a->body));
  return Errorf("leave failed (HTTP {}): {}", a->status, BodyOrStatus(*a));
}

namespace {

// Runs the join itself: parse the link, prepare folder, configuration and key, post the invite,
// decode the answer, then patch the configuration. The patch comes last, so a refused or malformed
// answer leaves the file's settings as they were. redeemJoin clears away what a failed run
// created.
Error redeemJoinAt(const std::string& joinRaw, const std::string& cfgPath,
                   const std::string& keyPath, bool tlsSkipVerify) {
  auto link = parseJoinURL(joinRaw);
  if (!link.ok()) return link.error();
  std::error_code ec;
  // A bare file name has no folder part, and there is nothing to create.
  if (!Folder(cfgPath).empty()) {
    // Only a folder made here gets 0755; an existing one keeps its mode.
    bool made = std::filesystem::create_directories(Folder(cfgPath), ec);
    if (ec) return Errorf("mkdir {}: {}", Folder(cfgPath), ec.message());
    if (made) {
      std::filesystem::permissions(Folder(cfgPath), std::filesystem::perms(0755),
                                   std::filesystem::perm_options::replace, ec);
    }
  }
  // The configuration is loaded before the invite is sent, so a file that cannot be parsed ends
  // the join without using the invite.
  auto cfg = LoadConfig(cfgPath);
  if (!cfg.ok()) return cfg.error();
  auto priv = auth::LoadOrGenerateKey(keyPath);
  if (!priv.ok()) return Error::Wrap("device-key", priv.error());
  std::string pub = auth::PubKeyHex(*priv);
  std::string deviceID = joinDeviceID(cfgPath);
  std::string name = !link->name.empty() ? link->name : HostName();
  if (link->server.empty()) return Error::New("join URL missing server=");
  std::string root = joinServiceRoot(link->server);
  jsonout::JsonOut b;
  b.BeginObject().Key("deviceId").String(deviceID).Key("name").String(name);
  b.Key("pubKey").String(pub).Key("token").String(link->token).EndObject();
  auto a = JoinPost(root + "/join", b.Text(), tlsSkipVerify);
  if (!a.ok()) return Error::Wrap("POST /join", a.error());
  if (a->status == 403) return Error::New("invite is invalid, expired, or already used");
  if (a->status != 200) return Errorf("join failed (HTTP {}): {}", a->status, BodyOrStatus(*a));
  // With exceptions turned off, malformed JSON gives a discarded value, which is tested below
  // instead of being caught.
  json j = json::parse(a->body, nullptr, false);
  std::string key, transport, wsPath, ansName, networkID, coordURL, kind;
  bool tls = false;
  std::vector<std::string> servers;
  // A literal null decodes like an empty object and then ends at the empty key check.
  bool ok = !j.is_discarded() && (j.is_object() || j.is_null());
  if (ok && j.is_object()) {
    ok = Field(j, "key", key) && Field(j, "transport", transport) && Field(j, "wsPath", wsPath) &&
         Field(j, "name", ansName) && Field(j, "networkId", networkID) &&
         Field(j, "coordURL", coordURL) && Field(j, "kind", kind);
    // ok is tested before the value is looked at, so an earlier field of the wrong type is not
    // overwritten by a later good one.
    if (auto it = j.find("tls"); ok && it != j.end() && !it->is_null()) {
      ok = it->is_boolean();
      if (ok) tls = it->get<bool>();
    }
    if (auto it = j.find("servers"); ok && it != j.end() && !it->is_null()) {
      ok = it->is_array();
      for (size_t i = 0; ok && i < it->size(); i++) {
        ok = (*it)[i].is_string();
        if (ok) servers.push_back((*it)[i].get<std::string>());
      }
    }
  }
  if (!ok) return Error::New("join response: invalid JSON answer");
  if (key.empty()) return Error::New("server did not return an encryption key");
  // Transport, path and coordinator address fall back from the answer to older settings: with no
  // transport in the answer or the file, "ws" is written. The tls value has no such fallback, so
  // an answer without it writes false. The old network id is handed to mergeJoinExtras because
  // network_id is replaced in this same patch.
  std::map<std::string, TOMLValue> patch{
      {"key", key},
      {"device_key", keyPath},
      {"network_id", networkID},
      {"network_kind", kind},
      {"transport", FirstNotBlank({transport, cfg->Transport, "ws"})},
      {"ws_path", FirstNotBlank({wsPath, cfg->WSPath, "/vpn"})},
      {"tls", tls},
      {"coord_url", FirstNotBlank({coordURL, link->coord, cfg->CoordURL})},
      {"token", std::string()},
      {"extra_networks", mergeJoinExtras(cfg->ExtraNetworks, cfg->NetworkID, networkID)},
      // The service that granted the membership is the one to revoke it: -leave-network
      // reads it from here.
      {"auth_url", root},
  };
  // Without a server list the file's existing server settings stay. Otherwise the first entry also
  // becomes the single server: ["a:1", "b:2"] gives server "a:1".
  if (!servers.empty()) {
    patch["servers"] = servers;
    patch["server"] = servers[0];
  }
  if (Error e = patchClientTOML(cfgPath, patch)) return e;
  std::cout << "joined " << FirstNotBlank({ansName, name}) << " (" << networkID << ") → " << cfgPath
            << "\n";
  std::cout.flush();
  return Error();
}

}  // namespace

// Settles the paths, notes what does not exist yet, runs redeemJoinAt and, on failure, removes
// just the noted items. A key, device id or folder that was there before the call is kept.
Error redeemJoin(const std::string& joinRaw, const std::string& cfgPathIn,
                 const std::string& deviceKeyPath, bool tlsSkipVerify) {
  std::string cfgPath = SettlePath(cfgPathIn);
  std::string keyPath = !deviceKeyPath.empty() ? deviceKeyPath : InFolder(cfgPath, "device.key");
  // A join that fails leaves nothing of its own behind: the identity it made would otherwise
  // be taken up by the next attempt as if it had been enrolled.
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> fresh;
  // The folder must stay last, because it can be removed only once the files in it are gone.
  for (const fs::path& p : {fs::path(keyPath), fs::path(InFolder(cfgPath, "device-id")),
                           fs::path(Folder(cfgPath))}) {
    // symlink_status looks at the link itself, so a dangling link counts as existing and is not
    // removed later.
    if (!p.empty() && !fs::exists(fs::symlink_status(p, ec))) fresh.push_back(p);
  }
  Error err = redeemJoinAt(joinRaw, cfgPath, keyPath, tlsSkipVerify);
  if (!err) return err;
  for (const auto& p : fresh) fs::remove(p, ec);  // the folder last, and only when empty
  std::string m = err.Message();
  // Leaving out the first letter matches both "Permission denied" and "permission denied". The
  // hint is added only when the default path was used without root.
  if (cfgPathIn.empty() && ::geteuid() != 0 && m.find("ermission denied") != std::string::npos) {
    return Error::WithCause(m + " (" + kDefaultConfig +
                                " is root's: as a user, name a file of your own with -config, "
                                "e.g. -config ~/.config/norvane-tunnel/client.toml)",
                            err);
  }
  return err;
}

// Ends a membership in two steps: ask the service, then drop the network from the configuration. A
// failed request does not stop the local step; it is kept and reported at the end, so an error
// from here can mean that the file has already changed.
Error leaveJoinedNetwork(const std::string& networkIDIn, const std::string& cfgPathIn,
                         const std::string& deviceKeyPath, bool tlsSkipVerify,
                         const std::string& serviceURL) {
  std::string id = Trim(networkIDIn);
  if (id.empty()) return Error::New("leave-network: overlay id required");
  std::string cfgPath = SettlePath(cfgPathIn);
  std::error_code ec;
  // Without this check LoadConfig would give a default configuration, and the error would wrongly
  // speak of a file that lists no network.
  if (!std::filesystem::exists(cfgPath, ec)) {
    return Errorf(
        "leave-network: no configuration file at {}: nothing to leave (name the file -join "
        "wrote with -config)",
        cfgPath);
  }
  auto cfg = LoadConfig(cfgPath);
  if (!cfg.ok()) return cfg.error();
  // The main network and the extra ones both count as memberships. Ids are compared exactly, so
  // the main one is trimmed just as the requested id was.
  std::vector<std::string> member;
  if (!Trim(cfg->NetworkID).empty()) member.push_back(Trim(cfg->NetworkID));
  for (const auto& m : parseExtraNetworks(cfg->ExtraNetworks)) member.push_back(m.first);
  if (std::find(member.begin(), member.end(), id) == member.end()) {
    std::string have;
    for (const auto& m : member) have += (have.empty() ? "" : ", ") + m;
    return Errorf("leave-network: not a member of {} ({} lists {})", id, cfgPath,
                  have.empty() ? "no network" : have);
  }
  // The key must be the one the join enrolled. An explicit path wins, then the device_key that the
  // join wrote to the file, then device.key beside the configuration.
  std::string keyPath = !deviceKeyPath.empty()              ? deviceKeyPath
                        : !Trim(cfg->DeviceKeyPath).empty() ? Trim(cfg->DeviceKeyPath)
                                                            : InFolder(cfgPath, "device.key");
  // A service address given by the caller wins over the one derived from the configuration. If the
  // result is empty, postJoinLeave returns an error, which is handled as an unconfirmed leave.
  std::string root = !Trim(serviceURL).empty() ? joinServiceRoot(serviceURL) : joinLeaveRoot(*cfg);
  Error unconfirmed;
  if (auto priv = auth::LoadKey(keyPath); !priv.ok()) {
    // A missing or unreadable key is recorded rather than returned, so the local membership is
    // still dropped.
    unconfirmed = Errorf("no device key to sign the leave with: {}", priv.error().Message());
  } else {
    unconfirmed = postJoinLeave(root, *priv, id, tlsSkipVerify);
  }
  // The membership ends here whatever the service said: the next start must not bring it up.
  Membership m = dropLocalMembership(id, *cfg);
  // A failed write is returned ahead of any unconfirmed leave, because the network would still be
  // in the file at the next start.
  if (Error e = patchClientTOML(cfgPath, {{"network_id", m.networkID},
                                          {"network_kind", m.networkKind},
                                          {"extra_networks", m.extraNetworks}})) {
    return e;
  }
  if (unconfirmed) {
    std::string where = root.empty() ? "" : " at " + root;
    return Error::WithCause(
        fmt::format("leave-network: {} is dropped from {}, but the service{} did not confirm "
                    "the leave ({}): it may still count this device as a member; -auth-url "
                    "names the service (the server= of the join link)",
                    id, cfgPath, where, unconfirmed.Message()),
        unconfirmed);
  }
  std::cout << "left " << id << " → " << cfgPath << "\n";
  std::cout.flush();
  return Error();
}

}  // namespace nv::clientapp
