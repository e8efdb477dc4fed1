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
#include "client/auth/steps.h"
#include "common/error.h"

namespace nv::auth {

// One sign-in exchange as steps: the functions below run it to the end on a connection, an
// event loop runs it between parks.
class Exchange final : public PayloadSteps {
 public:
  // NetworkClientHandshake's exchanges: the network (when networkID is not empty), the token.
  static Exchange Token(std::string_view networkID, std::string_view token);
  // NetworkKeypairClientHandshake's.
  static Exchange Keypair(std::string_view networkID, const PrivateKey& priv);
  // SendDeviceFrame's.
  static Exchange Device(const PrivateKey& priv);

  PayloadStep Start() override;
  PayloadStep Feed(std::span<const uint8_t> payload) override;
  Error SendFailed(const Error& err) override;
  Error ReadFailed(const Error& err) override;
  // After a token exchange that ended well: the renewed token, "" when the server kept it.
  const std::string& Renewed() const { return renewed_; }

 private:
  enum class Kind { kToken, kKeypair, kDevice };
  // What the exchange waits for; each names the send that led to it and its own read.
  enum class Stage { kNetAnswer, kTokenAnswer, kRenewed, kChallenge, kReply, kEnded };
  Exchange(Kind kind, std::string_view networkID) : kind_(kind), network_(networkID) {}
  PayloadStep main();  // the exchange proper, once the network (if any) is settled
  PayloadStep fail(Error e);

  Kind kind_;
  std::string network_;
  std::string token_;
  PrivateKey priv_{};
  Stage stage_ = Stage::kEnded;
  std::string renewed_;
};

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
