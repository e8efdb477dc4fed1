// Payload steps (a sign-in, a target exchange) run on a tunnel connection without a thread
// waiting for the server: a set-up whose server is slow or silent costs a connection parked on
// the process-wide watch and a timer, not a thread blocked in a read.
#pragma once

#include <functional>
#include <memory>

#include "client/auth/steps.h"
#include "client/tunnel/conn.h"
#include "common/error.h"
#include "common/rt/clock.h"

namespace nv::tunnel {

// Runs steps on conn to the end: each read as far as what has come allows (TryReadFrame), each
// wait for more parked on the watch (NotifyReadable). The limit, `limit` from now on clock, is a
// timer whose expiry closes conn; the steps then end in the step that was under way with the
// error a passed deadline gives (ErrTimeout), exactly as with a deadline on the stream. Where
// conn's stream cannot park, the rest runs on a worker of the pool with blocking reads (the
// same steps, under the same timer). done is called exactly once, with the steps' error or
// none, on whichever thread ends them (the caller's, the watch's, a worker's): it must not
// wait. conn's stream must have no read deadline; conn is left open either way, unless the
// limit or a failure closed it.
void RunStepsAsync(ConnPtr conn, std::shared_ptr<auth::PayloadSteps> steps, rt::Clock& clock,
                   Duration limit, std::function<void(Error)> done);

}  // namespace nv::tunnel
