// Device keys: the Ed25519 key pair that identifies this device to the service, its key file,
// the short device address shown to the user, and the signed "Norvane-Device" request header.
//
// The key files are also written by the application, so both programs read and write the same
// form: 128 lower-case hex digits (32-byte seed, then 32-byte public key) and a line feed.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nv::auth {

// Seed (bytes 0-31) followed by the public key (bytes 32-63). A key read from hex is kept as
// it is: the public half is not recomputed from the seed.
using PrivateKey = std::array<uint8_t, 64>;

// "unrecognized key format"
extern const Error& ErrKeyFormat;

// LoadKey; when the file does not exist, a new key from the secure random source, saved with
// saveKey. Other failures are returned unchanged.
Result<PrivateKey> LoadOrGenerateKey(const std::string& path);

// Reads a key file in the hex or PEM form. A missing file gives the open error with errno
// ENOENT (and nothing else), so callers can tell it apart.
Result<PrivateKey> LoadKey(const std::string& path);

// Writes the hex form with mode 0600, replacing any earlier file without following a link at
// path; a root process writing into another user's folder gives the file to that user.
// Errors read "save device key: ...".
Error saveKey(const std::string& path, const PrivateKey& priv);

// The hex form as text: line feeds, carriage returns and spaces are dropped first.
Result<PrivateKey> ParsePrivateKeyHex(std::string_view text);

// The 64 lower-case hex digits of the public half.
std::string PubKeyHex(const PrivateKey& priv);
// Ed25519 signature of msg by the key; none when signing fails. The seed copy it makes is wiped.
std::optional<std::array<uint8_t, 64>> Sign(const PrivateKey& priv, std::string_view msg);

// First 10 lower-case hex digits of SHA-256 of the decoded public key; "" for text that is not
// hex or is empty.
std::string DeviceAddress(std::string_view pubKeyHex);

// The signed text: method, host, request URI, time stamp and body digest on five lines.
std::string DeviceSignature(std::string_view method, std::string_view host,
                            std::string_view requestURI, int64_t ts, std::span<const uint8_t> body);

// "pub=<hex>; ts=<ts>; sig=<base64>", the value of the "Norvane-Device" request header.
std::string SignDeviceRequest(const PrivateKey& priv, std::string_view method,
                              std::string_view host, std::string_view requestURI, int64_t ts,
                              std::span<const uint8_t> body);

// Go's hex decoding with its error texts ("encoding/hex: invalid byte: U+0067 'g'",
// "encoding/hex: odd length hex string").
Result<std::vector<uint8_t>> DecodeHexGo(std::string_view s);

}  // namespace nv::auth
