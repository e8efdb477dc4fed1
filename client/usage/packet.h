// The parts of one IP packet the traffic accounting needs. Parsing never fails loudly: a packet
// that cannot be read is skipped, and one whose transport header is cut or hidden behind a
// fragment or an unknown extension header keeps only its protocol and addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nv::usage {

inline constexpr uint8_t kFIN = 1, kSYN = 2, kRST = 4, kACK = 16;

struct packet {
  uint8_t proto = 0;
  std::string srcIP, dstIP;
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
  std::span<const uint8_t> payload;  // points into the parsed buffer
};

std::optional<packet> parsePacket(std::span<const uint8_t> b);

// True for dotted IPv4 text and for its IPv4-mapped IPv6 form.
bool isIPv4Text(const std::string& ip);

}  // namespace nv::usage
