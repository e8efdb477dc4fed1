// REALITY listeners of the test server. A hello that carries a valid token (our private key,
// an accepted short id, a client clock within the window, an accepted server name) gets the
// proof certificate and the tunnel runs inside the TLS connection. Any other TLS client meets
// an ordinary HTTPS site: a self-signed certificate of its own (ECDSA P-256 by default), one
// small HTTP answer, then the connection closes.
#pragma once

#include <string>
#include <vector>

#include "client/config/flagset.h"
#include "testing/nv-testserver/listener.h"

namespace nv::testserver {

struct RealityListenFlags {
  std::string listen;              // comma-separated addresses; empty: no REALITY listener
  std::string privateKey;          // X25519, unpadded URL-safe base64
  std::string shortIDs;            // comma-separated hex ids (up to 8 bytes each)
  std::string serverNames;         // comma-separated accepted SNI values; empty accepts any
  std::string siteCert = "ecdsa";  // the ordinary site's certificate key: ecdsa or ed25519
  Duration maxTimeDiff = std::chrono::minutes(2);  // 0 accepts any client time
};

void RegisterRealityFlags(config::FlagSet& fs, RealityListenFlags& f);

// One listener per address of f.listen. Also returns the server's public key (base64) so
// the caller can tell the operator what clients must be given.
Result<std::vector<std::unique_ptr<Listener>>> ListenReality(const RealityListenFlags& f,
                                                             std::string* publicKey);

}  // namespace nv::testserver
