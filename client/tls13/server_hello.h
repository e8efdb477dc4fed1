// ServerHello / HelloRetryRequest and EncryptedExtensions: encoding (server role) and parsing
// (client role).
#pragma once

#include <optional>

#include "client/tls13/alert.h"
#include "client/tls13/client_hello.h"

namespace nv::tls13 {

// SHA-256("HelloRetryRequest"): the random of a HelloRetryRequest (RFC 8446 section 4.1.3).
extern const std::array<uint8_t, 32> kHelloRetryRandom;

struct ServerHelloMsg {
  uint16_t legacy_version = kVersionTls12;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression = 0;
  std::vector<Extension> extensions;

  // Decoded; supported_version is 0 when the extension is absent.
  uint16_t supported_version = 0;
  bool has_key_share = false;
  uint16_t key_share_group = 0;
  Bytes key_share;  // empty in a HelloRetryRequest
  Bytes cookie;

  bool IsHelloRetry() const { return random == kHelloRetryRandom; }
  Bytes Marshal() const;
};

// Parses a whole ServerHello message (header included). Only the structure is checked here;
// what the values mean is for the caller.
std::optional<Failure> ParseServerHello(ByteView msg, ServerHelloMsg& out);

// A ServerHello (or HelloRetryRequest when `key_share` is empty and `hrr` is set).
ServerHelloMsg MakeServerHello(ByteView session_id, uint16_t suite, uint16_t group,
                               ByteView key_share, bool hrr, ByteView cookie = {});

// EncryptedExtensions as a list of extensions (whole message in and out).
std::optional<Failure> ParseExtensionsMsg(ByteView msg, std::vector<Extension>& out);
Bytes MarshalExtensionsMsg(uint8_t type, const std::vector<Extension>& exts);

// Wraps a body into a handshake message with its 4-byte header.
Bytes HandshakeMsg(uint8_t type, ByteView body);

}  // namespace nv::tls13
