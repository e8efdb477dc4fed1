// WebSocket listeners of the test server: the upgrade must ask for the configured path (any
// other path is answered 404, a request that is not an upgrade 400), then the tunnel runs over
// the WebSocket with one binary message per write, as the client does.
#pragma once

#include <optional>
#include <string>

#include "testing/nv-testserver/listener.h"

namespace nv::testserver {

// Plain ("ws") without TLS settings, "wss" with them. Under TLS the server offers the ALPN
// protocol "http/1.1", so a browser-shaped hello that also offers h2 still gets HTTP/1.1.
Result<std::unique_ptr<Listener>> ListenWS(const std::string& address, std::string path,
                                           std::optional<tlsconf::ServerSettings> tls);

}  // namespace nv::testserver
