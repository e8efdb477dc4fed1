// Client contexts shared between connections. An OpenSSL context holds what every handshake
// with the same settings uses alike (trust anchors, client certificate, version floor): made
// per connection, the system's trust store alone cost most of a megabyte for each one open.
// What differs per connection (server name, ALPN, the connection check) is set on the
// connection's own SSL object.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <string>

#include "common/error.h"

namespace nv::tlsconf {

// The context made by make for `key` (every setting the context holds, as text), made once and
// kept while the process runs; the few most recent keys are kept. A new reference for the
// caller (SSL_CTX_free), or make's error (a failure is not kept: the next call tries again).
Result<SSL_CTX*> SharedClientContext(const std::string& key,
                                     const std::function<Result<SSL_CTX*>()>& make);

}  // namespace nv::tlsconf
