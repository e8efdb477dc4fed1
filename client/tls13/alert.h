// TLS alert descriptions (RFC 8446 section 6) and the error texts built from them. Texts follow
// Go's crypto/tls wording ("remote error: tls: bad certificate") so log readers match them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace nv::tls13 {

enum class Alert : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInternalError = 80,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kUnrecognizedName = 112,
  kNoApplicationProtocol = 120,
};

std::string AlertText(uint8_t desc);

// An error that ends the handshake or connection; `alert` tells the peer why (none when the
// raw stream itself failed and nothing more can be sent).
struct Failure {
  std::optional<Alert> alert;
  Error err;
};

// "remote error: tls: <alert>": the peer ended the connection with an alert.
inline Error RemoteAlertError(uint8_t desc) {
  return Error::New("remote error: tls: " + AlertText(desc));
}

}  // namespace nv::tls13
