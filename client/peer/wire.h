// The datagrams of a direct path, all on the manager's one UDP socket (integers big-endian,
// "sealed" = nonce | ciphertext | tag of the frame cipher):
//   hello  'P' probe / 'Q' answer | sender's public key (32) | sealed 8-byte Unix nanoseconds
//   data   'D' | sender's tag (first 8 bytes of its public key) | sealed payload
// A data payload is empty (keepalive), a 34-byte rekey message 0xFE | 1 init / 2 ack |
// ephemeral public key, or one overlay IPv4 packet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "client/peer/peerkey.h"
#include "common/error.h"

namespace nv::peer {

using Tag = std::array<uint8_t, 8>;

inline constexpr uint8_t kHelloProbe = 'P';
inline constexpr uint8_t kHelloAnswer = 'Q';
inline constexpr uint8_t kData = 'D';
inline constexpr size_t kHelloLen = 69;
inline constexpr size_t kRekeyLen = 34;
inline constexpr uint8_t kRekeyInit = 1;
inline constexpr uint8_t kRekeyAck = 2;

extern const Error& errShort;  // "peer: datagram too short"

Tag tagOf(const Key32& pub);

std::vector<uint8_t> encodeHello(uint8_t kind, const Key32& pub, std::span<const uint8_t> sealed);
struct Hello {
  uint8_t kind;
  Key32 pub;
  std::span<const uint8_t> sealed;
};
// Fewer than 34 bytes: errShort.
Result<Hello> decodeHello(std::span<const uint8_t> d);

std::vector<uint8_t> encodeData(const Tag& tag, std::span<const uint8_t> sealed);
struct Data {
  Tag tag;
  std::span<const uint8_t> sealed;
};
// Fewer than 10 bytes: errShort.
Result<Data> decodeData(std::span<const uint8_t> d);

std::array<uint8_t, 8> stamp(int64_t unixNano);
std::optional<int64_t> unstamp(std::span<const uint8_t> b);  // exactly 8 bytes

std::vector<uint8_t> rekeyFrame(uint8_t type, const Key32& ephemeralPub);
// 34 bytes, 0xFE, type 1 or 2.
bool isRekeyFrame(std::span<const uint8_t> p);

}  // namespace nv::peer
