// The server's address assignment: the first frame after the client's "TUN" mode frame, a line
// of blank-separated fields ("10.7.0.2/24 gw=10.7.0.1 dns=10.7.0.1:53 ..."), or "ERR:" and a
// reason. Newer servers may add keys; unknown fields are ignored.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "client/tunnel/conn.h"
#include "common/error.h"

namespace nv::tun {

struct Assignment {
  std::string CIDR;               // the device's IPv4 address with prefix, handed on unchanged
  std::string Gateway;            // "gw=", required
  std::string SplitRoutes;        // "routes=", comma-separated; empty means full tunnel
  std::string DNSAddr;            // "dns=", host:port
  std::string OverlayDNSAddr;     // "overlay-dns="
  std::string OverlayDNSDomains;  // "domains="
  std::string CIDR6;              // "cidr6="
  std::string Gateway6;           // "gw6="
  std::string Network;            // "net="
  bool NetworkKnown = false;      // a "net=" field was present, even empty
};

// Reads exactly one frame and parses it; sends nothing. Errors: "tun handshake: %w".
Result<Assignment> Handshake(tunnel::Conn& conn);
Result<Assignment> parseAssignment(std::string_view text);
bool IsOverlayAnnounce(std::string_view frame);
std::pair<Assignment, bool> ParseOverlayAnnounce(std::string_view frame);

}  // namespace nv::tun
