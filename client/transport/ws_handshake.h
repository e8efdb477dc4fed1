// The WebSocket opening handshake (RFC 6455 section 4) over any StreamConn: the client's
// upgrade request and its check of the answer, and the server's side for test servers. Bytes
// read past the end of the HTTP head belong to the frame stream and are handed back.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/net/stream_conn.h"

namespace nv::transport {

// Largest HTTP head either side accepts.
inline constexpr size_t kWsMaxHead = 16 * 1024;

// base64(SHA-1(key + the RFC's GUID)).
std::string WsAcceptKey(const std::string& key);

struct HttpHead {
  std::string line;  // request or status line, without CRLF
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first field of that name (case-insensitive), empty when absent.
  std::string Get(std::string_view name) const;
  // True when a comma-separated field of that name holds the token (case-insensitive).
  bool HasToken(std::string_view name, std::string_view token) const;
};

// An HTTP/1.1 head taken in as its bytes come, in pieces of any size: the same answer whether
// the head arrives at once, byte by byte, or with the frame bytes that follow it.
class HttpHeadReader {
 public:
  // Takes the next bytes; true once the blank line that ends the head has come. Bytes after
  // it are kept for Take's second part.
  bool Feed(std::span<const uint8_t> bytes);
  // What has come so far (the head's limit applies to it before each read).
  size_t Buffered() const { return buf_.size(); }
  // The head, once complete, and the bytes that followed it.
  Result<std::pair<HttpHead, std::string>> Take();
  // What one read (its bytes, then its error) decides, as ReadHttpHead reads: the head once
  // complete, the read's failure, or a head past kWsMaxHead; nullopt while more must come.
  std::optional<Result<std::pair<HttpHead, std::string>>> Next(std::span<const uint8_t> bytes,
                                                               const Error& err);

 private:
  std::string buf_;
  size_t end_ = std::string::npos;
};

// Reads an HTTP/1.1 head (up to the blank line). Returns it and the bytes that followed it.
Result<std::pair<HttpHead, std::string>> ReadHttpHead(net::StreamConn& c);

struct WsClientResult {
  Error err;           // empty on success
  std::string status;  // "404 Not Found" when the server answered with something else
  bool had_response = false;
  std::string leftover;  // frame bytes that arrived with the 101 answer
};

// Sends the upgrade request for host (the Host field) and path, and checks the answer. A
// non-101 answer, or a 101 with wrong fields, is "websocket: bad handshake" with the status.
WsClientResult WsClientHandshake(net::StreamConn& c, const std::string& host,
                                 const std::string& path);

// WsClientHandshake in its two halves, for a caller that reads the answer itself: the request
// (with the key its answer must carry), and the check of the answer ReadHttpHead gave.
struct WsUpgrade {
  std::string request;
  std::string key;
};
Result<WsUpgrade> WsUpgradeRequest(const std::string& host, const std::string& path);
WsClientResult WsCheckAnswer(Result<std::pair<HttpHead, std::string>> head,
                             const std::string& key);

struct WsServerResult {
  Error err;
  std::string path;      // the request's path
  std::string leftover;  // frame bytes that came with the request
};

// Reads the upgrade request. A path other than `path` is answered "404 Not Found", a request
// that is not a valid version-13 upgrade "400 Bad Request"; both are errors. Otherwise "101
// Switching Protocols" is sent.
WsServerResult WsServerHandshake(net::StreamConn& c, const std::string& path);

}  // namespace nv::transport
