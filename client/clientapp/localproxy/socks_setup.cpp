/*
 * Opens one client's tunnel without blocking: dials the server, then drives a step machine that
 * feeds each received payload in and gets the next one to send. The step machine has two phases
 * split by one flag: payloads go to the sign-in until it is done, after which the target is sent
 * and the next payload is judged as the server's answer. The same flag chooses the prefix of send
 * and read errors. Results travel back through nested callbacks, whose captures keep the
 * connection, the steps and the client alive until the set-up ends.
 */
#include "client/clientapp/localproxy/socks_setup.h"

#include <system_error>

#include "client/clientapp/account/signin_hint.h"
#include "client/clientapp/account/tokenfiles.h"
#include "client/tunnel/steps_async.h"
#include "common/encoding.h"
#include "common/gofmt.h"
#include "common/rt/workers.h"

namespace nv::clientapp {

namespace {

constexpr std::string_view kOK = "OK";

// A refusal that says the server's lookup of the target's name failed (Go's resolver texts).
bool IsResolutionFailure(std::string_view reply) {
  // Either text is enough, anywhere in the reply: "lookup a.example: no such host" counts as
  // unresolved, while "dial failed: connection refused" matches neither and ends as
  // ErrServerRejected.
  return reply.find("no such host") != std::string_view::npos ||
         reply.find("lookup ") != std::string_view::npos;
}

}  // namespace

SetupSteps::SetupSteps(std::string target, const SOCKSShared& shared)
    : target_(std::move(target)), signIn_(*shared.store, *shared.devKey, shared.networkID) {}

auth::PayloadStep SetupSteps::Start() { return afterSignIn(signIn_.Start()); }

auth::PayloadStep SetupSteps::afterSignIn(auth::PayloadStep step) {
  switch (step.then) {
    case auth::PayloadStep::Then::kFail:
      step.err = Error::Wrap("auth", step.err);
      return step;
    case auth::PayloadStep::Then::kRead:
      return step;
    case auth::PayloadStep::Then::kDone:
      break;
  }
  // A sign-in ends on a payload it read, never on one it sends.
  signedIn_ = true;
  // The flag is already set when the target goes out, so a failure to send it is reported as "send
  // target" and the next payload reaches the reply check in Feed.
  return {target_, auth::PayloadStep::Then::kRead, {}};
}

auth::PayloadStep SetupSteps::Feed(std::span<const uint8_t> payload) {
  if (!signedIn_) return afterSignIn(signIn_.Feed(payload));
  std::string_view reply = AsString(payload);
  // The match is exact: an empty reply, or "OK" with anything after it, is handled as a refusal.
  if (reply == kOK) return {std::nullopt, auth::PayloadStep::Then::kDone, {}};
  // Both texts come from outside (the SOCKS client, the server): escaped so the log line that
  // carries this error stays one line the application can trust.
  return {std::nullopt, auth::PayloadStep::Then::kFail,
          Error::WithCause(
              fmt::format("server rejected {}: {}", EscapeForLog(target_), EscapeForLog(reply)),
              IsResolutionFailure(reply) ? ErrTargetUnresolved : ErrServerRejected)};
}

Error SetupSteps::SendFailed(const Error& err) {
  if (signedIn_) return Error::Wrap("send target", err);
  return Error::Wrap("auth", signIn_.SendFailed(err));
}

Error SetupSteps::ReadFailed(const Error& err) {
  if (signedIn_) return Error::Wrap("read target reply", err);
  return Error::Wrap("auth", signIn_.ReadFailed(err));
}

Result<tunnel::ConnPtr> newSOCKSConn(net::StreamConnPtr raw, const SOCKSShared& shared) {
  // The copy shares ownership, so the connection's cipher does not depend on how long shared
  // lives.
  std::shared_ptr<const crypto::Cipher> cipher = shared.cipher;
  if (!cipher) {
    auto own = crypto::Cipher::NewChaCha20(shared.key);
    if (!own) return own.error();
    cipher = std::move(*own);
  }
  auto conn = tunnel::Conn::NewConn(std::move(raw), std::move(cipher));
  conn->WithObfs(shared.ob);
  if (shared.replayProtect) conn->WithSequencing();
  return conn;
}

void offload(std::function<void()> task) {
  try {
    // The task is passed as a copy, not moved, so that it is still callable in the catch branch
    // when no thread could be started.
    rt::Go(task);
  } catch (const std::system_error&) {
    task();
  }
}

void establishSOCKSTunnelAsync(net::StreamConnPtr raw, std::shared_ptr<TunnelClient> client,
                               std::string target, std::shared_ptr<const SOCKSShared> shared,
                               rt::Clock& clock,
                               std::function<void(Result<tunnel::ConnPtr>)> done) {
  if (Error e = client->Prepare(*raw, Clock_t::now() + kSOCKSSetupTimeout)) {
    raw->Close();
    return done(e);
  }
  // raw is copied rather than moved because the error branch still has to close it.
  auto made = newSOCKSConn(raw, *shared);
  if (!made) {
    raw->Close();
    return done(made.error());
  }
  tunnel::ConnPtr conn = std::move(*made);
  auto steps = std::make_shared<SetupSteps>(std::move(target), *shared);
  tunnel::RunStepsAsync(
      conn, steps, clock, kSOCKSSetupTimeout,
      [conn, client, steps, shared, done = std::move(done)](Error err) {
        // Runs before the error check, so a refused target does not lose the renewed token. The
        // captured steps keep the string and settings valid until the worker has finished.
        if (!steps->Renewed().empty()) {
          offload([steps] { publishRenewedToken(steps->Renewed(), steps->Settings()); });
        }
        // Accepted is asked only after a successful set-up, and its own error takes the same path:
        // the tunnel is closed before done hears of it.
        if (!err) err = client->Accepted();
        if (err) {
          conn->Close();
          return done(err);
        }
        done(conn);
      });
}

void setUpTunnelAsync(std::string server, std::string target,
                      std::shared_ptr<const SOCKSShared> shared,
                      std::shared_ptr<TunnelClient> client, rt::Clock& clock, bool watchSignIn,
                      std::function<void(SetupStage, Result<tunnel::ConnPtr>)> done) {
  // Held separately because shared is moved into the callback below.
  transport::TransportPtr tr = shared->tr;
  // The clock is captured as a bare pointer, so it must outlive the dial and the set-up.
  tr->DialAsync(server, [server, target = std::move(target), shared = std::move(shared),
                         client = std::move(client), clock = &clock, watchSignIn,
                         done = std::move(done)](Result<net::StreamConnPtr> raw) mutable {
    if (!raw) return done(SetupStage::kDial, raw.error());
    std::shared_ptr<SignInWatch> watch;
    // Created only once the dial has succeeded, and held by the callback below until the set-up
    // ends; it is told only of success.
    if (watchSignIn) watch = std::make_shared<SignInWatch>(*raw, server, *clock);
    establishSOCKSTunnelAsync(*raw, std::move(client), std::move(target), std::move(shared),
                              *clock,
                              [watch, done = std::move(done)](Result<tunnel::ConnPtr> conn) {
                                if (conn && watch) watch->Succeeded();
                                done(SetupStage::kEstablish, std::move(conn));
                              });
  });
}

}  // namespace nv::clientapp
