// The browser-fingerprinted TLS that the ws and http2 transports can run instead of ordinary
// TLS: profile lookup, the handshake, and the constructor that picks a transport with one.
#pragma once

#include <string>
#include <utility>

#include "client/tls13/profiles.h"
#include "client/transport/transport.h"
#include "common/rt/context.h"

namespace nv::transport {

// A profile as the user named it ("chrome", "ios17", ...) and the template it selects.
struct FingerprintProfile {
  std::string name;
  tls13::Profile profile;
};

// "chrome"/"chrome120", "firefox"/"firefox120", "safari"/"safari16", "ios"/"ios17" (both the
// iOS 14 template), "randomized"; any other name is an error that quotes it and lists the
// choices.
Result<FingerprintProfile> fingerprintProfile(const std::string& name);

// The fingerprinted client handshake over raw with verification against the system's trust
// roots for serverName, and no setting beyond the template's own (its ALPN offer included).
// Bounded by ctx: when ctx ends first the handshake fails with ctx's error. On failure raw is
// closed.
Result<net::StreamConnPtr> fingerprintHandshake(const rt::ContextPtr& ctx, net::StreamConnPtr raw,
                                                const std::string& serverName,
                                                const FingerprintProfile& profile);

// "ws" or "http2" with only HelloID set (a WebSocket built here always requests "/"). The
// profile is looked up first, so an unknown profile is reported even for another name. Also
// returns the profile's canonical name for the start-up's log line.
Result<std::pair<TransportPtr, std::string>> NewWithFingerprint(const std::string& name,
                                                                const std::string& profileName);

}  // namespace nv::transport
