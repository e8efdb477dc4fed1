// The set-up of one client's tunnel once the server is dialled: the sign-in, the target frame
// and the server's answer, as one run of steps. The blocking set-up (establishSOCKSTunnel) and
// the one that waits on the process-wide watch run these same steps.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/auth/steps.h"
#include "client/clientapp/account/signin.h"
#include "client/clientapp/localproxy/door.h"
#include "client/clientapp/localproxy/socks.h"
#include "common/rt/clock.h"

namespace nv::clientapp {

// Sign-in failures come out as "auth: <cause>"; then "send target: ", "read target reply: ", or
// the server's refusal (ErrServerRejected, ErrTargetUnresolved).
class SetupSteps final : public auth::PayloadSteps {
 public:
  SetupSteps(std::string target, const SOCKSShared& shared);
  auth::PayloadStep Start() override;
  auth::PayloadStep Feed(std::span<const uint8_t> payload) override;
  Error SendFailed(const Error& err) override;
  Error ReadFailed(const Error& err) override;
  // The renewed token the sign-in took in, if any: published (a file, the line the application
  // reads) once the steps have ended, whatever became of the target.
  const std::string& Renewed() const { return signIn_.Renewed(); }
  AuthSettings& Settings() const { return signIn_.Settings(); }

 private:
  auth::PayloadStep afterSignIn(auth::PayloadStep step);

  std::string target_;
  SignInSteps signIn_;
  bool signedIn_ = false;
};

// The tunnel connection every client's set-up makes over raw: the shared cipher (or one of its
// own), the obfuscator, sequencing.
Result<tunnel::ConnPtr> newSOCKSConn(net::StreamConnPtr raw, const SOCKSShared& shared);

// establishSOCKSTunnel without a thread waiting for the server: the steps wait on the watch, the
// set-up limit (kSOCKSSetupTimeout on clock) is a timer that closes the tunnel stream, and
// client is told as establishSOCKSTunnel tells it (Prepare first, Accepted after "OK"). done
// gets the tunnel or the error, once, on the thread that ended the set-up (possibly this one, or
// the watch's): it must not wait. On error what was made here is closed; answering the door's
// client is left to done. raw must have no read deadline, and client's Prepare must set none.
void establishSOCKSTunnelAsync(net::StreamConnPtr raw, std::shared_ptr<TunnelClient> client,
                               std::string target, std::shared_ptr<const SOCKSShared> shared,
                               rt::Clock& clock,
                               std::function<void(Result<tunnel::ConnPtr>)> done);

// setUpTunnel without a thread waiting for the server: the transport's DialAsync, then
// establishSOCKSTunnelAsync (client as it describes). done gets the stage and the tunnel or the
// error, once, on whichever thread ended the set-up: it must not wait. A transport that cannot
// dial without waiting dials on this thread.
void setUpTunnelAsync(std::string server, std::string target,
                      std::shared_ptr<const SOCKSShared> shared,
                      std::shared_ptr<TunnelClient> client, rt::Clock& clock, bool watchSignIn,
                      std::function<void(SetupStage, Result<tunnel::ConnPtr>)> done);

// openSOCKSTunnel with the set-up waiting on the watch: nothing holds a thread while the server
// is silent (a transport that cannot dial without waiting dials on a worker first). What follows
// a failed set-up whose line may ask the server an HTTP question runs on a worker. Returns at
// once; may be called on the watch.
void openSOCKSTunnelAsync(net::StreamConnPtr client, std::string target, std::string serverAddr,
                          std::shared_ptr<const SOCKSShared> shared, rt::Clock& clock);

// Runs task on a worker of the pool, or here when no thread can be had.
void offload(std::function<void()> task);

}  // namespace nv::clientapp
