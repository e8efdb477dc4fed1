// One tunnel session on the server side: frame layer over the accepted stream, scripted
// sign-in, then the first frame. A target frame ("host:port", IPv6 in brackets) is dialled over
// TCP, answered "OK" and relayed both ways, or answered with the scripted refusal; a "UDP:"
// target is relayed as datagrams (udp_relay.h); the TUN mode announce is refused unless served.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/obfs/obfs.h"
#include "common/net/stream_conn.h"
#include "testing/nv-testserver/signin_server.h"

namespace nv::testserver {

class ApiRelay;
class TUNServer;

struct SessionConfig {
  std::array<uint8_t, 32> key{};
  obfs::ObfuscatorPtr obfs;  // null: payloads go unwrapped
  bool sequencing = false;
  SignInScript signin;
  // When set, every target frame is answered with this text instead of "OK".
  std::optional<std::string> refuse_target;
  Duration setup_timeout = std::chrono::seconds(45);
  Duration dial_timeout = std::chrono::seconds(10);
  // One line per session event (sign-in, target, refusal, end); may be empty.
  std::function<void(const std::string&)> log;
  // When set, the TUN mode announce is served by it (tun_session.h); otherwise refused.
  std::shared_ptr<TUNServer> tun;
  // When set, a connection that starts with an HTTP request is relayed to the service's API
  // instead of served as a tunnel session (api_relay.h).
  std::shared_ptr<const ApiRelay> api_relay;
};

// Serves one accepted stream to its end and closes it. Blocks; run it on its own thread.
void ServeSession(net::StreamConnPtr raw, const SessionConfig& cfg);
// The same, except that a relayed target goes on without this thread: ended is called once
// the session is over (before this returns, or later from the relay). cfg must outlive it.
void ServeSession(net::StreamConnPtr raw, const SessionConfig& cfg, std::function<void()> ended);

}  // namespace nv::testserver
