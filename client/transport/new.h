// Choosing the transport by name. The table in new.cpp lists every name the client knows; a
// kind whose implementation is not part of this build yet is known but refuses to be built.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/tlsconf/settings.h"
#include "client/transport/transport.h"

namespace nv::transport {

// "tcp", "ws", "http2", "quic" or "quic+tcp", matched exactly. tlsCfg absent means no TLS;
// only the first wsPath element is used, and only by "ws". No hook is set and every timeout
// keeps its default.
Result<TransportPtr> New(const std::string& name, const std::optional<tlsconf::Settings>& tlsCfg,
                         const std::vector<std::string>& wsPath = {});

}  // namespace nv::transport
