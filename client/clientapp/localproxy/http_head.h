// The request head of an HTTP CONNECT client: read under a byte limit, parsed strictly enough
// that nothing malformed reaches the tunnel, and turned into the target string the tunnel
// server dials. Everything here is about outside input: it fails with an error, never crashes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/stream_conn.h"

namespace nv::proxy {

// The whole request head, request line to empty line, must fit in this many bytes.
inline constexpr size_t kMaxHeadBytes = 65536;
// Bytes asked of the socket per read while the head comes in.
inline constexpr size_t kHeadReadSize = 4096;

struct RequestLine {
  std::string method;
  std::string target;  // the request target exactly as sent
  std::string proto;   // "HTTP/1.1"
};

// "METHOD SP target SP HTTP/x.y" with a token method and a target free of control characters.
// A non-CONNECT target must be "*", an absolute path or an absolute URI.
Result<RequestLine> ParseRequestLine(std::string_view line);

enum class HeadOutcome {
  kOK,
  kClosedEarly,  // the client closed before sending a single byte
  kTooLarge,     // the limit ran out before a well-formed head was complete
  kMalformed,    // anything else (bad syntax, end of stream or a read error mid-head)
};

struct RequestHead {
  HeadOutcome outcome = HeadOutcome::kMalformed;
  RequestLine line;
  // Bytes that came after the head in the same reads (the start of the client's stream).
  std::string rest;
  Error err;  // why the head was refused; empty for kOK
};

// Reads a request head from c: at most kMaxHeadBytes from the socket, header lines checked as
// they arrive (a field name must be a token followed by ":"; at most one Host; Content-Length,
// when present, digits and all copies equal; Transfer-Encoding only "chunked").
RequestHead ReadRequestHead(net::StreamConn& c);

// The destination of a CONNECT request target in authority form, as the tunnel's target string:
// host ":" port, port 443 when none is given, IPv6 in brackets, the port text kept as sent.
// The error texts are internal (the client only sees 400).
Result<std::string> connectTarget(std::string_view requestTarget);

}  // namespace nv::proxy
