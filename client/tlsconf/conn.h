// TLS over any StreamConn (TCP, WebSocket, HTTP/2 stream, ...), on OpenSSL.
//
// Threading: the SSL object sits behind memory BIOs and one mutex (`mu_`) that is only held
// for the short, non-blocking SSL calls. The blocking I/O on the carrier happens outside it:
// the reader pulls ciphertext from the carrier and feeds it in; whoever holds the write lock
// (`wmu_`) moves produced ciphertext out in order. So one Read and one Write may run at the
// same time, deadlines are the carrier's, and Close unblocks both by closing the carrier.
// After a write timeout the ciphertext already produced stays queued and goes out first on
// the next Write, so the stream remains usable; Write then reports the bytes it accepted.
#pragma once

#include <functional>
#include <memory>

#include "client/tlsconf/settings.h"
#include "common/net/stream_conn.h"
#include "common/rt/time.h"

namespace nv::tlsconf {

// Runs a client handshake over raw, bounded by deadline (kNoDeadline: none). On failure raw is
// closed and the handshake's error returned: the connection check's error as it is, failed
// verification as "tls: failed to verify certificate: x509: ...", a server's alert as
// "remote error: tls: ...", the carrier's own errors (EOF, timeouts) unchanged.
Result<net::StreamConnPtr> ClientTLS(net::StreamConnPtr raw, const Settings& cfg, Time deadline);

// ClientTLS's handshake without a thread waiting for the server: each turn runs as far as what
// has come allows, then parks on the carrier's readiness on the shared watch (a carrier that is
// no socket is waited on by a worker instead). done is called exactly once, with the connection
// or ClientTLS's error, on whichever thread ends the handshake (this one, the watch's, or the
// one that aborts it): it must not wait. The returned function ends the handshake early (a
// limit ran out): it closes raw and done gets its error, unless done was called already. raw
// must have no deadline; on failure it is closed.
std::function<void(Error)> ClientTLSAsync(net::StreamConnPtr raw, const Settings& cfg,
                                          std::function<void(Result<net::StreamConnPtr>)> done);

enum class ClientAuth {
  kNone,              // no certificate asked for
  kVerifyIfGiven,     // asked for; verified against client_cas_pem when sent
  kRequireAndVerify,  // required and verified
};

struct ServerSettings {
  Certificate certificate;
  std::vector<std::string> next_protos;
  ClientAuth client_auth = ClientAuth::kNone;
  std::string client_cas_pem;
  uint16_t min_version = kVersionTLS12;
};

// The server side, for test servers.
Result<net::StreamConnPtr> ServerTLS(net::StreamConnPtr raw, const ServerSettings& cfg,
                                     Time deadline);

// The handshake's outcome for a connection made by ClientTLS or ServerTLS; nullptr otherwise.
const ConnectionState* StateOf(const net::StreamConn& c);

// Bytes of buffer a connection made by ClientTLS or ServerTLS holds now for what it read or must
// still send (beside the SSL object's own record buffers); 0 for any other stream. While no
// Read runs.
size_t BufferBytesOf(net::StreamConn& c);

}  // namespace nv::tlsconf
