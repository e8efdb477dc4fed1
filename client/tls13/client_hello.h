// The ClientHello message as a list of extensions in wire order, its encoder (with the
// BoringSSL padding rule) and parser, and a decoded view of what it offers.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "client/tls13/bytes.h"
#include "common/error.h"

namespace nv::tls13 {

enum HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};

enum ExtensionType : uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtEcPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtSct = 18,
  kExtPadding = 21,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredentials = 34,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtEarlyData = 42,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPskKeyExchangeModes = 45,
  kExtKeyShare = 51,
  kExtAlps = 17513,
  kExtEch = 0xfe0d,
  kExtRenegotiationInfo = 0xff01,
};

constexpr uint16_t kVersionTls12 = 0x0303;
constexpr uint16_t kVersionTls13 = 0x0304;

// GREASE values (RFC 8701) have the form 0x?A?A.
inline bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

struct Extension {
  uint16_t type = 0;
  Bytes body;
};

struct ClientHelloMsg {
  uint16_t legacy_version = kVersionTls12;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  std::vector<uint16_t> cipher_suites;
  Bytes compression_methods{0};
  std::vector<Extension> extensions;
  // When set, a padding extension in the list is sized by the BoringSSL rule at encoding time
  // (and left out when the rule adds none). A parsed hello keeps its padding as received.
  bool pad_by_rule = true;

  // The whole handshake message, 4-byte header included.
  Bytes Marshal() const;
  // Parses a whole handshake message (header included). Nullopt when malformed.
  static std::optional<ClientHelloMsg> Parse(ByteView msg);

  const Extension* Find(uint16_t type) const;
  Extension* Find(uint16_t type);
};

// Offset of the session id inside the raw ClientHello message (type, length, version, random,
// session-id length).
constexpr size_t kSessionIdOffset = 1 + 3 + 2 + 32 + 1;

struct OfferedShare {
  uint16_t group = 0;
  Bytes data;
};

// What a ClientHello offers, decoded from its extensions.
struct HelloOffer {
  std::string server_name;
  std::vector<uint16_t> versions;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> signature_schemes;
  std::vector<OfferedShare> key_shares;
  std::vector<std::string> alpn;
  std::vector<uint16_t> cert_compression;
  Bytes cookie;
  bool has_key_share = false;
};

// Decodes the extensions the engine acts on. Fails on a malformed or duplicated extension.
Result<HelloOffer> DecodeOffer(const ClientHelloMsg& ch);

// Encoders of extension bodies shared by the profiles and the server.
Bytes EncodeU16List(const std::vector<uint16_t>& v, int len_width);
Bytes EncodeAlpn(const std::vector<std::string>& protos);
Bytes EncodeServerName(std::string_view host);
Bytes EncodeKeyShares(const std::vector<OfferedShare>& shares);

}  // namespace nv::tls13
