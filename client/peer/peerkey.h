// A device's static X25519 key pair for direct paths, its key file, the pair key two members
// agree on without talking, and the HKDF step of a rekey.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace nv::peer {

using Key32 = std::array<uint8_t, 32>;

// Info strings of the two HKDF-SHA256 derivations (no salt, 32 bytes of output).
inline constexpr std::string_view kPairKeyInfo = "norvane-tunnel-direct-v1";
inline constexpr std::string_view kRekeyInfo = "norvane-rekey-v1";

struct PeerKey {
  Key32 priv{};    // as stored; X25519 clamps while computing
  Key32 Public{};  // X25519(priv, 9)

  std::string PublicHex() const;
  // The pair key with a member whose public key is given as 64 hex digits.
  Result<Key32> DeriveKey(const std::string& remotePubHex) const;
};

Result<PeerKey> GeneratePeerKey();
// Reads the key file (64 hex digits, white space around them ignored, either case). Only a
// missing file makes a new key, written as 64 lower-case hex digits and "\n" with mode 0600;
// any other read failure is an error and leaves the file alone, because replacing the key would
// give the device a new mesh identity.
Result<PeerKey> LoadOrGeneratePeerKey(const std::string& path);

// A throw-away pair for one rekey: (private, public).
Result<std::pair<Key32, Key32>> genEphemeral();
// X25519 of a private and a public key; fails for the all-zero shared secret.
Result<Key32> x25519(const Key32& priv, const Key32& pub);
// HKDF-SHA256 without salt, the first 32 bytes.
Key32 hkdf32(std::span<const uint8_t> ikm, std::string_view info);
// The next data key: HKDF(shared || curKey, "norvane-rekey-v1").
Key32 rekeyKey(const Key32& shared, const Key32& curKey);

}  // namespace nv::peer
