// One entry point for fuzzing the engine's parsers: the libFuzzer target and a randomized gtest
// both call it, so g++ builds exercise the same paths as the clang fuzzer.
#pragma once

#include "client/tls13/bytes.h"

namespace nv::tls13::fuzz {

// Targets, selected by the first input byte (modulo the count).
enum Target : uint8_t {
  kClientHelloParse = 0,   // ClientHello parse, offer decode, fingerprints, re-encode
  kServerHelloParse,       // ServerHello / HelloRetryRequest
  kExtensionsParse,        // EncryptedExtensions-shaped messages
  kCertificateParse,       // Certificate body
  kCompressedCertificate,  // CompressedCertificate body (brotli / zlib), then Certificate
  kClientHandshake,        // a whole client handshake reading the input as the server's bytes
  kServerHandshake,        // a whole server handshake reading the input as the client's bytes
  kPostHandshakeRecords,   // protected records after the handshake (input = plaintext records)
  kProtectedRecords,       // raw ciphertext into a keyed record layer
  kTargetCount,
};

// Never crashes, never hangs: every input ends in a value or an error.
void RunOne(ByteView data);

}  // namespace nv::tls13::fuzz
