// A QUIC server that misbehaves on purpose, written on ngtcp2 directly (not on the transport's
// own QConn, so that it can do what a sound endpoint never does): it withholds or delays stream
// credit, gives no connection credit, opens streams toward the client, floods STREAMS_BLOCKED
// frames, or sends a malformed frame. It speaks ALPN "norvane-tunnel" with a certificate of the
// test's choosing, so the client's QUIC transport dials it like a real server; streams the
// client opens are read and dropped (no sign-in, no echo).
//
// Frames ngtcp2 would never write are written by rewriting the plaintext of a 1-RTT packet just
// before it is sealed: the server queues a NEW_TOKEN frame so that a packet goes out, and the
// packet's frames are replaced by the hostile ones (the rest padded).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "client/tlsconf/settings.h"
#include "common/error.h"
#include "common/rt/time.h"

namespace nv::testing {

enum class Malformed {
  kNone,
  kUnknownFrameType,      // a frame type RFC 9000 does not define
  kStreamNeverOpened,     // STREAM data on a client stream the client never opened
  kMaxStreamsTooLarge,    // MAX_STREAMS beyond 2^60
  kTruncatedFrame,        // an ACK frame cut off by the end of the packet
};

struct HostileConfig {
  tlsconf::Certificate certificate;
  // Streams the client may open from the start; none, to withhold stream credit.
  uint64_t initial_streams = 100;
  // When set, this many more streams are granted once late_after has passed since the
  // handshake.
  uint64_t late_streams = 0;
  Duration late_after{0};
  // Connection credit (initial_max_data); 0: the client can send no stream byte at all. The
  // credit is never extended when it starts at 0.
  uint64_t connection_credit = 16 << 20;
  // After the handshake: bidirectional streams opened toward the client (as many as it allows,
  // up to this) and unidirectional ones, each carrying 4 KiB.
  int open_bidi_to_client = 0;
  int open_uni_to_client = 0;
  // 1-RTT packets made of nothing but STREAMS_BLOCKED frames, sent after the handshake.
  int streams_blocked_packets = 0;
  // Sent once the client has opened its first stream.
  Malformed malformed = Malformed::kNone;
};

class HostileQuicServer {
 public:
  static Result<std::unique_ptr<HostileQuicServer>> Listen(const std::string& address,
                                                           HostileConfig cfg);
  ~HostileQuicServer();
  std::string Address() const { return address_; }
  // Grants n more streams on the first connection whose handshake is over, at once.
  void GrantStreams(uint64_t n);

  // What the server saw.
  std::atomic<int> handshakes{0};
  std::atomic<int> client_streams{0};        // streams the client opened
  std::atomic<int> own_streams_opened{0};    // streams the server opened toward the client
  std::atomic<int> own_streams_closed{0};    // of those, ended (the client refused them)
  std::atomic<int> hostile_packets_sent{0};  // packets whose frames were rewritten
  // The transport error code of the client's CONNECTION_CLOSE, -1 when none came.
  std::atomic<int64_t> client_close_code{-1};

 private:
  struct Impl;
  HostileQuicServer() = default;
  std::unique_ptr<Impl> impl_;
  std::string address_;
  std::thread loop_;
};

}  // namespace nv::testing
