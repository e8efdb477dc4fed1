// The code signature of an application folder ("bundle"), as the codesign stand-in writes and
// checks it: a detached Ed25519 signature, in Contents/_CodeSignature/Signature.ed25519, over a
// listing of every directory, file (content hash and executable bit) and symbolic link (its
// target) under the bundle, sorted by path. Only a signature by the vendor's key counts.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace nv::macemu {

inline constexpr char kSignatureFile[] = "Contents/_CodeSignature/Signature.ed25519";

// The signed listing. Fails for what a strict check refuses: a special file, a name holding a
// line break, or a link that leads out of the bundle.
Result<std::string> BundleListing(const std::string& bundle);

// Signs bundle with the key whose 32-byte seed is given, replacing an earlier signature.
Error SignBundle(const std::string& bundle, const std::array<uint8_t, 32>& seed);

// Checks bundle against the public key; the error text is what codesign prints.
Error VerifyBundle(const std::string& bundle, const std::array<uint8_t, 32>& publicKey);

}  // namespace nv::macemu
