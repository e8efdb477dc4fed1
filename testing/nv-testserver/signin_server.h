// The server side of the in-tunnel sign-in, driven by a script: which tokens, key pairs,
// devices and networks it accepts, whether it renews the token, and the texts it refuses with.
// Tests use the script to reach every answer a real service gives.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "client/auth/frameconn.h"
#include "common/error.h"

namespace nv::testserver {

struct SignInScript {
  // Tokens accepted by the token exchange. Empty: every token is accepted.
  std::set<std::string> tokens;
  // When set, an accepted token is answered "AUTH_OK REAUTH_SOON" followed by this token.
  std::optional<std::string> renew_token;
  // Public keys (64 lower-case hex) that may sign in with "KEYPAIR:" alone.
  std::set<std::string> keypairs;
  // Public keys accepted by the "DEVICE:" proof; any key when accept_any_device is set.
  std::set<std::string> devices;
  bool accept_any_device = true;
  // Devices answered with the revoked text.
  std::set<std::string> revoked_devices;
  // Network ids answered "NET_OK". Empty: every network is accepted.
  std::set<std::string> networks;
  // When the token path must start with a device proof.
  bool require_device = false;

  // Refusal texts.
  std::string token_refusal = "AUTH_ERR invalid or expired token";
  std::string keypair_unknown = "public key not authorized";
  std::string device_unknown = "device not registered";
  std::string device_revoked = "device revoked";
  std::string network_refusal = "network not available";
  std::string bad_signature = "AUTH_ERR signature mismatch";
  // When set, the first payload of the session is answered with this text and nothing else.
  std::optional<std::string> refuse_all;
  // When set, sent as the challenge bytes instead of fresh random ones (hostile-server tests).
  std::optional<std::string> challenge_override;
};

// What the client proved.
struct SignInOutcome {
  std::string network;  // the network id chosen, "" when none
  std::string token;    // the token accepted, "" on the key-pair path
  std::string keypair;  // public key hex of a key-pair sign-in
  std::string device;   // public key hex of a device proof
  bool renewed = false;
};

// Runs the exchanges until the client is signed in (the outcome) or refused (an error whose
// text is "refused: <text sent>"). Read and write failures are returned as they are.
Result<SignInOutcome> ServeSignIn(auth::FrameConn& conn, const SignInScript& script);

// Ed25519 signature check (RFC 8032) with a raw 32-byte public key.
bool VerifyEd25519(std::string_view pub32, std::string_view msg, std::string_view sig64);

}  // namespace nv::testserver
