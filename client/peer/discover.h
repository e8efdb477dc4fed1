// Own candidates: the host's interface addresses with the peer socket's port, and the public
// endpoint a NAT gives that socket, learned from the coordinator's UDP echo or from STUN
// (RFC 5389 Binding).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/udp_socket.h"

namespace nv::peer {

// An IPv4 or IPv6 network ("10.7.0.0/24").
struct IPNet {
  std::vector<uint8_t> addr;  // 4 or 16 bytes, host bits cleared
  int bits = 0;
  bool Contains(const std::vector<uint8_t>& ip) const;
};
std::optional<IPNet> ParseCIDR(std::string_view s);
// 4 bytes for IPv4 text, 16 for IPv6 text, none otherwise.
std::optional<std::vector<uint8_t>> ParseIP(std::string_view s);

// Not loopback, unspecified, multicast, link-local, or inside the overlay.
bool usableIP(const std::vector<uint8_t>& ip, const std::optional<IPNet>& overlay);
// Bracketed IPv6 candidates first; the order within each group kept.
std::vector<std::string> orderCandidates(std::vector<std::string> list);

std::vector<std::string> hostCandidates(int port, const std::optional<IPNet>& overlay);
std::string stripScheme(std::string_view url);
// The echo port: the coordination URL's port, else "9998".
std::string udpPort(std::string_view coordURL);
// The URL's host without scheme, user, port or path; "" when there is none.
std::string urlHost(std::string_view coordURL);

// The 20-byte Binding Request.
std::array<uint8_t, 20> stunRequest(const std::array<uint8_t, 12>& txID);
Result<std::string> parseSTUNResponse(std::span<const uint8_t> data,
                                      const std::array<uint8_t, 12>& txID);
Result<std::string> parseMappedAddr(std::span<const uint8_t> v);
Result<std::string> parseXORMappedAddr(std::span<const uint8_t> v);

// Both wait at most 3 s on the socket; its read deadline is cleared however they end.
// The echo answer counts only from the coordinator's address and only when it reads as ip:port.
Result<std::string> DiscoverPublicUDP(const std::string& coordAddr, net::UDPSocket& sock);
Result<std::string> DiscoverPublicSTUN(const std::string& stunServer, net::UDPSocket& sock);

}  // namespace nv::peer
