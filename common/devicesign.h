// Device identity signatures shared by nv-client and NorvaneTunnel.
//
// Both programs sign requests to the service with the device's Ed25519 identity key and must
// produce the same bytes for the same key, time, method, URL and body, so the canonical text,
// the "Norvane-Device" header value and the proof texts are built here and nowhere else.
// Pure C++ on OpenSSL: no Qt, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nv::devicesign {

// An Ed25519 key as its 32-byte seed and the public key derived from it.
struct KeyPair {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pub{};
};

// Derives the public key from a seed. Fails (nullopt) only if OpenSSL refuses the key.
std::optional<KeyPair> KeyFromSeed(const uint8_t* seed32);
// A fresh random key.
std::optional<KeyPair> GenerateKey();
// The lenient reading of an identity key text: white space trimmed at both ends, then hex of
// at least 32 bytes whose first 32 are the seed. The rest (normally the public half) is not
// checked: the public key is always derived from the seed. nullopt for anything else.
std::optional<KeyPair> KeyFromIdentityText(std::string_view text);

// 128 lower-case hex characters: seed then public key.
std::string ExportHex(const KeyPair& key);
// The public key as 64 lower-case hex characters.
std::string PublicHex(const KeyPair& key);

// Ed25519 signature of msg; nullopt when signing fails.
std::optional<std::array<uint8_t, 64>> Sign(const KeyPair& key, std::string_view msg);

// Whether sig is the Ed25519 signature (RFC 8032) of msg by the 32-byte public key pub.
bool Verify(std::span<const uint8_t> pub, std::string_view msg, std::span<const uint8_t> sig);

// The two URL-derived lines of the canonical request text.
struct UrlLines {
  std::string authority;  // host as written (IPv6 without brackets), ":port" when explicit
  std::string target;     // percent-encoded path as written, "?query" when a '?' is present
};
// Splits an absolute or relative URL text (RFC 3986 generic syntax) without normalising
// anything: escapes and case stay as written; a fragment is dropped.
UrlLines SplitUrl(std::string_view url);

// The five lines (method, authority, target, ts, SHA-256 of body in hex) joined by "\n".
std::string CanonicalRequest(std::string_view method, std::string_view url, int64_t ts,
                             std::string_view body);

// "pub=<hex>; ts=<ts>; sig=<base64>" for the "Norvane-Device" request header.
std::optional<std::string> Header(const KeyPair& key, std::string_view method, std::string_view url,
                                  std::string_view body, int64_t ts);

// A signed proof as it travels in request bodies: public key hex, time, base64 signature.
struct Proof {
  std::string pub;
  int64_t ts = 0;
  std::string sig;
};
// "norvane-enroll\n<pub>\n<ts>" and "norvane-pair\n<pub>\n<ts>".
std::optional<Proof> EnrollProof(const KeyPair& key, int64_t ts);
std::optional<Proof> PairProof(const KeyPair& key, int64_t ts);
// "norvane-revoke\n<pub>" (no time); the returned ts is 0.
std::optional<Proof> RevokeProof(const KeyPair& key);

// The texts that the proofs sign, exposed so tests and servers can verify them.
std::string ProofText(std::string_view word, const KeyPair& key, std::optional<int64_t> ts);

// Lower-case hex of SHA-256(data).
std::string Sha256Hex(std::string_view data);

}  // namespace nv::devicesign
