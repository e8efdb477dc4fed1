// The prober's HTTP client: plain requests to the report endpoint, its health page and the
// what-is-my-IP service, each with one total time limit. Errors read like Go's net/http ones
// ("Post \"URL\": dial tcp H:P: connect: connection refused"), with the system error kept in the
// chain so isConnRefused can ask for it.
#pragma once

#include <string>

#include "common/error.h"
#include "common/rt/time.h"

namespace nv::probe {

struct HTTPResponse {
  long status = 0;
  std::string body;  // at most the caller's limit
};

class HTTPClient {
 public:
  explicit HTTPClient(Duration timeout) : timeout_(timeout) {}
  // Reads at most maxBody bytes of the answer and drops the rest.
  Result<HTTPResponse> Get(const std::string& url, size_t maxBody) const;
  Result<HTTPResponse> Post(const std::string& url, const std::string& contentType,
                            const std::string& body, size_t maxBody) const;

 private:
  Result<HTTPResponse> Do(const char* method, const std::string& url,
                          const std::string* contentType, const std::string* body,
                          size_t maxBody) const;
  Duration timeout_;
};

// Trust anchors for requests made with libcurl: the file $SSL_CERT_FILE names when it is set,
// as OpenSSL's own verification (the tunnel's TLS) honours it; nullptr: the system store.
const char* CABundleOverride();

// The chain holds the system's "connection refused", or its text says "connection refused" or
// "actively refused" (any case).
bool isConnRefused(const Error& err);

}  // namespace nv::probe
