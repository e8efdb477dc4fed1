// The client side of the in-tunnel sign-in exchanges, and the classifiers of their errors.
//
// Every message is one whole payload on a connection that is already sealed; the caller puts a
// deadline on the underlying stream before starting, and closes the connection after a
// refusal. Refusal texts from the server become part of the returned error with their control
// characters escaped, so an error can be logged as one line whatever the server sent; the
// application matches these errors in the client's log lines with the classifiers below.
#pragma once

#include <string>
#include <string_view>

#include "client/auth/devicekey.h"
#include "client/auth/frameconn.h"
#include "common/error.h"

namespace nv::auth {

// "NETWORK:<id>" (only when networkID is not empty), then the token. Returns the renewed
// token, or "" when the server did not renew it.
Result<std::string> NetworkClientHandshake(FrameConn& conn, std::string_view networkID,
                                           std::string_view token);
// The token exchange alone.
Result<std::string> clientHandshakeToken(FrameConn& conn, std::string_view token);

// "NETWORK:<id>" (only when networkID is not empty), then KeypairClientHandshake.
Error NetworkKeypairClientHandshake(FrameConn& conn, std::string_view networkID,
                                    const PrivateKey& priv);
// "KEYPAIR:<pub hex>", CHALLENGE/SIG, "AUTH_OK".
Error KeypairClientHandshake(FrameConn& conn, const PrivateKey& priv);
// "DEVICE:<pub hex>", CHALLENGE/SIG, "DEV_OK".
Error SendDeviceFrame(FrameConn& conn, const PrivateKey& priv);

// The key signs texts elsewhere that the service accepts as proofs: the enrolment, pairing and
// revocation proofs ("norvane-..."), the leave request ("leave:...") and the five-line request
// text of the device header. A challenge shaped like one of them must never be signed, or a
// tunnel server could obtain such a proof. Returns the reason, or "" for an ordinary challenge.
std::string ForeignSignedTextReason(std::string_view challenge);

bool IsFatalAuthMessage(std::string_view msg);
bool IsFatalAuthError(const Error& err);
bool IsDeviceRevokedMessage(std::string_view msg);
bool IsDeviceRevoked(const Error& err);
bool IsKeyNotEnrolled(const Error& err);

}  // namespace nv::auth
