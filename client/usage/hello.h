// Server names from the first handshake message of TLS over TCP and of QUIC version 1. Pure
// functions over bytes; the reassembly state lives in the Tracker. Every read is bounds-checked:
// these parsers see whatever a local program sends.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nv::usage {

inline constexpr size_t maxHelloBytes = 8192;

struct sniResult {
  std::string name;  // non-empty when found
  bool more = false;  // further bytes could still produce a name
};

sniResult sniFromRecords(std::span<const uint8_t> stream);
sniResult sniFromHandshake(std::span<const uint8_t> hs);
std::string serverName(std::span<const uint8_t> ext);
std::string cleanHost(std::string_view text);

// The client Initial keys of RFC 9001 section 5.2.
struct initialKeys {
  std::array<uint8_t, 16> key{}, hp{};
  std::array<uint8_t, 12> iv{};
};
std::optional<initialKeys> deriveInitialKeys(std::span<const uint8_t> dcid);
// HKDF-Expand-Label with an empty context, SHA-256, length up to 32.
std::vector<uint8_t> expandLabel(std::span<const uint8_t> secret, const std::string& label,
                                 size_t length);

struct cryptoFrame {
  uint64_t offset = 0;
  std::vector<uint8_t> data;
};

// True when b starts like a version 1 Initial (more than 6 bytes, 1100 high bits, version 1).
bool looksLikeInitial(std::span<const uint8_t> b);

struct openResult {
  std::vector<uint8_t> plaintext;
  std::span<const uint8_t> rest;
  bool ok = false;
};
openResult openInitial(std::span<const uint8_t> packet, const initialKeys& keys);
std::vector<cryptoFrame> openInitials(std::span<const uint8_t> datagram, const initialKeys& keys);
std::vector<cryptoFrame> cryptoFrames(std::span<const uint8_t> plaintext);

// The contiguous bytes from offset 0 of the stored pieces.
std::vector<uint8_t> contiguous(const std::map<uint64_t, std::vector<uint8_t>>& pieces);

}  // namespace nv::usage
