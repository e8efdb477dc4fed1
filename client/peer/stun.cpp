#include <algorithm>

#include "client/peer/discover.h"
#include "client/tls13/crypto.h"
#include "common/gofmt.h"
#include "common/net/socket.h"

namespace nv::peer {
namespace {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr auto kDiscoverWait = std::chrono::seconds(3);

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::string ipv4Text(uint32_t a, uint16_t port) {
  return fmt::format("{}.{}.{}.{}:{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, port);
}

// Clears the read deadline however the caller ends.
struct DeadlineGuard {
  net::UDPSocket& s;
  explicit DeadlineGuard(net::UDPSocket& sock) : s(sock) {
    s.SetReadDeadline(Clock_t::now() + kDiscoverWait);
  }
  ~DeadlineGuard() { s.SetReadDeadline(kNoDeadline); }
};

}  // namespace

std::array<uint8_t, 20> stunRequest(const std::array<uint8_t, 12>& txID) {
  std::array<uint8_t, 20> r{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(txID.begin(), txID.end(), r.begin() + 8);
  return r;
}

Result<std::string> parseMappedAddr(std::span<const uint8_t> v) {
  if (v.size() < 8) return Error::New("stun: MAPPED-ADDRESS too short");
  if (v[1] != 1) return Error::New("stun: IPv6 MAPPED-ADDRESS not supported");
  uint32_t a = uint32_t(v[4]) << 24 | uint32_t(v[5]) << 16 | uint32_t(v[6]) << 8 | v[7];
  return ipv4Text(a, be16(&v[2]));
}

Result<std::string> parseXORMappedAddr(std::span<const uint8_t> v) {
  if (v.size() < 8) return Error::New("stun: XOR-MAPPED-ADDRESS too short");
  if (v[1] != 1) return Error::New("stun: IPv6 XOR-MAPPED-ADDRESS not supported");
  uint32_t a = uint32_t(v[4]) << 24 | uint32_t(v[5]) << 16 | uint32_t(v[6]) << 8 | v[7];
  return ipv4Text(a ^ kMagicCookie, be16(&v[2]) ^ 0x2112);
}

Result<std::string> parseSTUNResponse(std::span<const uint8_t> data,
                                      const std::array<uint8_t, 12>& txID) {
  if (data.size() < 20) return Errorf("stun: response too short ({} bytes)", data.size());
  uint16_t type = be16(&data[0]);
  if (type != 0x0101) return Errorf("stun: unexpected message type 0x{:04x}", type);
  // The reader skips answers to other requests; this keeps a stray one from ever counting.
  if (!std::equal(txID.begin(), txID.end(), data.begin() + 8)) {
    return Error::New("stun: transaction id mismatch");
  }
  size_t L = be16(&data[2]);
  if (data.size() < 20 + L) return Error::New("stun: response body truncated");
  auto attrs = data.subspan(20, L);
  size_t off = 0;
  while (attrs.size() - off >= 4) {
    uint16_t at = be16(&attrs[off]);
    size_t n = be16(&attrs[off + 2]);
    if (attrs.size() - off < 4 + n) break;
    auto value = attrs.subspan(off + 4, n);
    Result<std::string> r = Error::New("");
    if (at == 0x0001) r = parseMappedAddr(value);
    if (at == 0x0020) r = parseXORMappedAddr(value);
    if ((at == 0x0001 || at == 0x0020) && r.ok()) return r;
    size_t step = 4 + ((n + 3) & ~size_t(3));
    if (step > attrs.size() - off) break;
    off += step;
  }
  return Error::New("stun: no mapped-address attribute found");
}

Result<std::string> DiscoverPublicUDP(const std::string& coordAddr, net::UDPSocket& sock) {
  auto to = net::ResolveUDPAddr(coordAddr);
  if (!to) return Error::Wrap("candidates: resolve coord", to.error());
  DeadlineGuard guard(sock);
  static constexpr uint8_t kPing[] = {'p', 'i', 'n', 'g'};
  if (Error e = sock.WriteTo(kPing, *to)) return Error::Wrap("candidates: send probe", e);
  uint8_t buf[64];
  for (;;) {
    net::UDPAddr from;
    auto n = sock.ReadFrom(buf, &from);
    if (!n) return Error::Wrap("candidates: read echo", n.error());
    // Only the coordinator can tell us our address; anybody else who knows the port could
    // otherwise make us announce an endpoint of their choosing.
    if (from.String() != to->String()) continue;
    std::string text(reinterpret_cast<const char*>(buf), *n);
    auto hp = net::SplitHostPort(text);
    if (!hp || !ParseIP(hp->first) || hp->second.empty() ||
        hp->second.find_first_not_of("0123456789") != std::string::npos || hp->second.size() > 5 ||
        std::stoi(hp->second) == 0 || std::stoi(hp->second) > 65535) {
      return Errorf("candidates: read echo: not an address: {}", GoQuote(text));
    }
    return text;
  }
}

Result<std::string> DiscoverPublicSTUN(const std::string& stunServer, net::UDPSocket& sock) {
  auto to = net::ResolveUDPAddr(stunServer);
  if (!to) return Error::Wrap(fmt::format("stun: resolve {}", stunServer), to.error());
  std::array<uint8_t, 12> txID;
  tls13::RandomBytes(txID);
  auto req = stunRequest(txID);
  DeadlineGuard guard(sock);
  if (Error e = sock.WriteTo(req, *to)) return Error::Wrap("stun: send", e);
  uint8_t buf[512];
  for (;;) {
    net::UDPAddr from;
    auto n = sock.ReadFrom(buf, &from);
    if (!n) return Error::Wrap("stun: recv", n.error());
    // Only the server asked can tell us our address, and only in an answer to this request:
    // anything else (from anybody, or too short to be one) is skipped within the deadline, so
    // that a stray or forged datagram can neither set the endpoint nor end the wait.
    if (from.String() != to->String()) continue;
    std::span<const uint8_t> got(buf, *n);
    if (got.size() < 20 || !std::equal(txID.begin(), txID.end(), got.begin() + 8)) continue;
    return parseSTUNResponse(got, txID);
  }
}

}  // namespace nv::peer
