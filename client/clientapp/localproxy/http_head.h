// The request head of an HTTP CONNECT client: read under a byte limit, parsed strictly enough
// that nothing malformed reaches the tunnel, and turned into the target string the tunnel
// server dials. Everything here is about outside input: it fails with an error, never crashes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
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

// Header fields seen so far that change how the bytes after the head would be read.
struct HeadFields {
  int hosts = 0;
  std::optional<std::string> contentLength;
};

// The request head as steps over bytes, with no I/O of its own, so that a caller that blocks and
// one that waits on the watch read the same protocol: the owner of the connection reads at most
// Want() bytes when it has them and hands them to Feed, or tells End that the stream ended. A
// line is judged as soon as it is complete, a header field once the next line shows it is not
// folded; at most kMaxHeadBytes are taken in all.
class HeadParser {
 public:
  // Bytes the next read may ask for; not 0 until the head is decided.
  size_t Want() const { return std::min(kHeadReadSize, left_); }
  // Takes what a read returned; true once the head is decided (Take gives it).
  bool Feed(std::span<const uint8_t> in);
  // The stream ended before the head was decided (why: ErrEOF, or the read error): decides it.
  void End(Error why);
  bool Done() const { return stage_ == Stage::kDone; }
  RequestHead Take() { return std::move(head_); }

 private:
  enum class Stage { kRequestLine, kFirstField, kField, kFolding, kDone };
  std::optional<std::string> line();
  std::optional<bool> continues() const;
  void advance();
  void fail(Error e);

  Stage stage_ = Stage::kRequestLine;
  std::string buf_;
  size_t pos_ = 0;
  size_t left_ = kMaxHeadBytes;
  size_t total_ = 0;
  bool ended_ = false;
  Error endErr_;
  std::string field_;  // the field being read, folded lines joined
  HeadFields fields_;
  RequestHead head_;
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
