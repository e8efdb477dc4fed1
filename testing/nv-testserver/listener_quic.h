// QUIC and multiplexer listeners of the test server, and their flags.
//
// QUIC: one UDP socket; every stream a client opens is one tunnel connection. It issues session
// tickets, accepts 0-RTT unless told not to, and sends NEW_TOKEN after each handshake. Each
// accepted stream logs "quic: stream from <addr> (0-RTT bytes so far: N, valid tokens: M)" on
// standard error, which is how tests see that early data arrived.
//
// Multiplexer: -mux runs the multiplexer's server role over every connection of the other
// listeners (QUIC excepted); each stream the client opens is one tunnel connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/config/flagset.h"
#include "client/tlsconf/conn.h"
#include "testing/nv-testserver/listener.h"

namespace nv::testserver {

struct QuicMuxFlags {
  std::string quicListen;
  bool quicNo0RTT = false;
  bool quicNoToken = false;
  bool quicCloseOnStreamEnd = false;
  int64_t quicMaxStreams = 100;
  int64_t quicSilentAfter = 0;
  bool mux = false;
};

void RegisterQuicMuxFlags(config::FlagSet& fs, QuicMuxFlags& f);

struct QuicListenOptions {
  tlsconf::Certificate certificate;
  bool accept_early_data = true;
  bool send_new_token = true;
  // Ends every QUIC connection whenever a stream's session ends (so the next dial reconnects
  // and, with a ticket, sends 0-RTT data).
  bool close_on_stream_end = false;
  uint64_t max_streams = 100;
  uint64_t silent_after_bytes = 0;
  std::string reset_secret;  // empty: random
  std::function<void(const std::string&)> log;
};

Result<std::unique_ptr<Listener>> ListenQUIC(const std::string& address, QuicListenOptions o);

// The -quic-listen listeners; serverTLS gives the certificate of the TLS listeners.
Result<std::vector<std::unique_ptr<Listener>>> ListenQUICFlags(
    const QuicMuxFlags& f, const std::function<Result<tlsconf::ServerSettings>()>& serverTLS,
    std::function<void(const std::string&)> log, const std::string& resetSecret);

}  // namespace nv::testserver
