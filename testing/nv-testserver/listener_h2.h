// HTTP/2 listeners of the test server: each connection carries one tunnel as the bodies of one
// POST (the request body in, the response body out); further streams are refused by the
// advertised stream limit. Also the helper that builds every WebSocket and HTTP/2 listener the
// command line asks for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/nv-testserver/listener.h"

namespace nv::testserver {

struct H2ListenOptions {
  // "h2" with TLS settings (ALPN "h2" offered), "h2c" (prior knowledge) without.
  std::optional<tlsconf::ServerSettings> tls;
  // Wait this long after the request header before answering 200; negative: never answer
  // (clients then hit their handshake time limit).
  Duration response_delay{0};
};

Result<std::unique_ptr<Listener>> ListenH2(const std::string& address, H2ListenOptions opts);

// Comma-separated address lists for each kind, in this order in the listening lines.
struct WebListenFlags {
  std::string ws, wss, wsPath = "/", h2, h2c;
  Duration h2Delay{0};
};
// `tls` is asked for the certificate only when a TLS kind is listed.
Result<std::vector<std::unique_ptr<Listener>>> ListenWeb(
    const WebListenFlags& f, const std::function<Result<tlsconf::ServerSettings>()>& tls);

}  // namespace nv::testserver
