// The steps of DialTCP, for dialers that run them apart (a connect finished by the readiness
// watch instead of a thread waiting in poll): what "host:port" names, a socket set up for one
// of those addresses, and the errors a failed connect gives.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "common/net/socket.h"

namespace nv::net {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// The addresses to try for "host:port" in order: a literal as it is, a name through the
// system resolver (which may wait: call it where waiting is allowed). Errors: "dial tcp:
// lookup <host>: no such host", "dial tcp <address>: invalid port ...", "dial tcp: address
// ...".
Result<std::vector<SockAddr>> LookupTCP(const std::string& address);

// A non-blocking TCP socket for sa's family with opts applied, the control step last; not
// connected. On failure nothing stays open.
Result<int> OpenTCPSocket(const SockAddr& sa, const DialOptions& opts);

// "dial tcp <address>: connect: <reason>" for a connect that failed with err.
Error ConnectError(const std::string& address, int err);
// "dial tcp <address>: i/o timeout" (a timeout) when ctx's deadline passed, else "dial tcp
// <address>: <ctx's error>".
Error ConnectEnded(const std::string& address, const rt::Context& ctx);

}  // namespace nv::net
