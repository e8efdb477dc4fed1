// Browser ClientHello profiles: Chrome 120, Firefox 120, Safari 16.0, iOS 14 and a randomized
// hello. A profile builds a fresh ClientHello per connection: new random, session id, GREASE
// values, key shares and (Chrome, randomized) extension order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/tls13/client_hello.h"
#include "client/tls13/crypto.h"

namespace nv::tls13 {

enum class ProfileId { kChrome120, kFirefox120, kSafari16, kIos14, kRandomized };

struct Profile {
  ProfileId id;
  std::string name;  // canonical name: "chrome120", "firefox120", "safari16", "ios14", "randomized"
};

// The profile for a user-facing name: "chrome"/"chrome120", "firefox"/"firefox120",
// "safari"/"safari16", "ios"/"ios17" (both the iOS 14 template), "randomized".
Result<Profile> LookupProfile(std::string_view name);

// A private key behind one key share of the hello.
struct KeySharePrivate {
  uint16_t group = 0;
  PkeyPtr key;
};

// A ClientHello before it is sent. `raw` is what goes on the wire, byte for byte; `hello` is its
// parsed form. Whoever edits one must keep the other in step (Remarshal() re-encodes `hello`).
struct ClientHelloState {
  ClientHelloMsg hello;
  Bytes raw;
  std::vector<KeySharePrivate> keys;

  void Remarshal() { raw = hello.Marshal(); }
  // The private key of the share for `group`, or null.
  EVP_PKEY* KeyFor(uint16_t group) const;
};

// Random source used for the template's random choices (GREASE, order, ECH sizes, the
// randomized profile's coins). Tests inject a deterministic one; key material always comes from
// the system's secure source.
using RandomFn = std::function<uint32_t()>;

struct BuildOptions {
  std::string server_name;  // left out of the hello when empty or an IP literal
  // Replaces the template's ALPN offer when non-empty (changes the fingerprint).
  std::vector<std::string> alpn;
  RandomFn rand;  // defaults to the secure source
};

Result<ClientHelloState> BuildClientHello(const Profile& p, const BuildOptions& opt);

// Replaces the private key behind the key share of `group` and the public key in the hello,
// then re-encodes `raw`. Fails when the hello has no share for `group`.
Error SetKeyShare(ClientHelloState& st, uint16_t group, PkeyPtr key);

// True for an IPv4 or IPv6 literal (such names are never sent as SNI).
bool IsIpLiteral(std::string_view host);

}  // namespace nv::tls13
