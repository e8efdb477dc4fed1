// The server side of the SOCKS5 handshake (RFC 1928, no authentication, CONNECT only) as the
// local proxy speaks it. The proxy never answers success itself: the success reply is written by
// whoever opens the tunnel, once the server has accepted the target.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "common/net/stream_conn.h"
#include "common/rt/time.h"

namespace nv::socks5 {

// Reply codes the proxy sends.
inline constexpr uint8_t kRepSucceeded = 0x00;
inline constexpr uint8_t kRepGeneralFailure = 0x01;
inline constexpr uint8_t kRepHostUnreachable = 0x04;
inline constexpr uint8_t kRepConnectionRefused = 0x05;
inline constexpr uint8_t kRepCommandNotSupported = 0x07;
inline constexpr uint8_t kRepAddressTypeNotSupported = 0x08;

// How long a client may take for the whole handshake.
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(10);

// The 10-byte reply: VER 5, the code, RSV 0, ATYP 1, address 0.0.0.0, port 0.
std::array<uint8_t, 10> Reply(uint8_t rep);

// The handshake as steps over bytes, with no I/O of its own, so that a caller that blocks and one
// that waits on an event loop run the same protocol: the owner of the connection reads at most
// Need() bytes (when it has them: a blocking read, or the loop saying the socket is readable),
// hands what came to Feed, and writes what the step asks for before anything else. Reading no
// more than Need() leaves what the client sends after its request (the start of its TLS
// handshake, say) in the connection for the relay.
class Handshaker {
 public:
  struct Step {
    enum class Then { kRead, kDone, kFail };
    // Sent before anything else: the method selection or a failure reply; may be empty. Points
    // into the Handshaker.
    std::span<const uint8_t> write;
    Then then = Then::kRead;
    Error err;                    // kFail: why
    bool joinWriteError = false;  // kFail: a failed write is told as "err: <write error>"
  };

  // Bytes the current step still needs; never 0 until the handshake has ended.
  size_t Need() const { return need_ - have_; }
  // Takes up to Need() bytes (fewer wait for more). kDone: Target() holds the target.
  Step Feed(std::span<const uint8_t> in);
  // Why the handshake failed when the client's stream ended now: end of stream at a step's
  // start (the port after an address included), an unexpected end part way through one.
  Error Ended() const;
  const std::string& Target() const { return target_; }
  // Writes what step asks for: waiting for room (Write), or not (TryWrite: the few bytes of a
  // step fit in any socket a client has just opened, so a short write counts as failed). The
  // error is the one the step fails with when its write fails.
  static Error Send(net::StreamConn& conn, const Step& step, bool wait);

 private:
  enum class Stage { kGreeting, kMethods, kRequest, kDomainLength, kAddress, kEnded };
  Step advance();
  Step reject(uint8_t rep, std::string_view reason);
  void expect(Stage next, size_t need);

  Stage stage_ = Stage::kGreeting;
  size_t need_ = 2, have_ = 0;
  uint8_t atyp_ = 0;
  size_t addrLen_ = 0;
  std::array<uint8_t, 255 + 2> in_{};  // the current step's bytes (the longest: a name and port)
  std::array<uint8_t, 10> out_{};      // what the current step writes
  std::string target_;
};

// Runs the handshake on conn and returns the target as "host:port" (a host that contains ':'
// in brackets). Writes the method selection and, when it refuses the request, a failure reply;
// never the success reply. Read errors (end of stream, the deadline) come back unchanged.
// On success the connection has no deadline left. `now` is the time the deadline counts from.
Result<std::string> Handshake(net::StreamConn& conn, Time now = Clock_t::now());

// Text forms used in target strings: an IPv6 address in canonical form (an IPv4-mapped
// address as dotted IPv4), and host:port joined with brackets around a host that holds ':'.
std::string FormatIPv4(std::span<const uint8_t, 4> a);
std::string FormatIPv6(std::span<const uint8_t, 16> a);
std::string JoinTarget(std::string_view host, uint16_t port);

}  // namespace nv::socks5
