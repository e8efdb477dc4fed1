// The sign-in relay's server side: the client's one-shot sign-in mode sends plain HTTP/1.1
// exchanges over fresh connections of the tunnel transport (often REALITY, which an ordinary
// HTTP client cannot dial). A connection whose first byte is an upper-case letter is such an
// exchange (a tunnel session starts with a frame length of at most 65536, so with a zero
// byte); the relay forwards it, Host header and all, unchanged to the service's HTTPS API and
// copies the answer back.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/net/stream_conn.h"

namespace nv::testserver {

class ApiRelay {
 public:
  // upstream: "https://host:port"; caFile: PEM trust anchors for it (empty: system trust).
  static Result<std::shared_ptr<const ApiRelay>> New(const std::string& upstream,
                                                     const std::string& caFile);

  // Whether a connection that starts with this byte carries an HTTP request.
  static bool StartsRequest(uint8_t first) { return first >= 'A' && first <= 'Z'; }

  // Serves the one exchange on conn, whose first bytes (already read) are prefix, and returns
  // when it is over; a line per exchange goes to log. The caller closes conn.
  void Serve(net::StreamConn& conn, std::string prefix,
             const std::function<void(const std::string&)>& log) const;

 private:
  ApiRelay() = default;
  std::string host_, hostPort_, caPEM_;
};

}  // namespace nv::testserver
