/*
 * Resolves a profile name to its TLS template and puts the result on a newly made ws or http2
 * transport as HelloID; a failed lookup is returned unchanged, before any transport is made.
 */
#include "client/transport/ws_h2_fingerprint.h"

#include "client/transport/http2.h"
#include "client/transport/ws.h"

namespace nv::transport {

Result<FingerprintProfile> fingerprintProfile(const std::string& name) {
  auto p = tls13::LookupProfile(name);
  if (!p.ok()) return p.error();
  return FingerprintProfile{name, *p};
}

Result<std::pair<TransportPtr, std::string>> NewWithFingerprint(const std::string& name,
                                                                const std::string& profileName) {
  auto id = fingerprintProfile(profileName);
  if (!id.ok()) return id.error();
  // Taken from the template, while id->name keeps the spelling the caller passed.
  std::string canonical = id->profile.name;
  if (name == "ws") {
    auto t = std::make_shared<WebSocket>();
    t->HelloID = *id;
    return std::pair{TransportPtr(t), canonical};
  }
  if (name == "http2") {
    auto t = std::make_shared<HTTP2>();
    t->HelloID = *id;
    return std::pair{TransportPtr(t), canonical};
  }
  return Error::New("TLS fingerprint profiles are only supported for the ws and http2 transports");
}

}  // namespace nv::transport
