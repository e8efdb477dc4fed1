// The SOCKS5 handshake without a thread waiting for the client: a client that connects and says
// nothing, or says it slowly, costs a few hundred bytes parked on the process-wide watch.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/net/fd_conn.h"
#include "common/rt/clock.h"

namespace nv::socks5 {

// Runs the handshake of Handshake on conn: each step as far as what has come allows, then a park
// on the shared watch until more comes; the handshake's limit (kHandshakeTimeout from now on
// clock) is a timer, and its expiry fails the handshake with the timeout error a deadline gives.
// done is called exactly once, with the target or the error, on whichever thread ends the
// handshake (the caller's, the watch's or the clock's): it must not wait. conn is left open
// either way; done's owner closes it. conn must have no read deadline.
void HandshakeAsync(std::shared_ptr<net::FdConn> conn, rt::Clock& clock,
                    std::function<void(Result<std::string>)> done);

}  // namespace nv::socks5
