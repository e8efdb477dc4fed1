/*
 * Rewrites a report URL by hand so that it points at the tunnel gateway. The URL is split into
 * scheme, authority and tail, the port decides whether to rewrite, and only the path and query
 * reach the new URL.
 */
#include "client/probe/report_url.h"

namespace nv::probe {

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string ReportURLViaGateway(const std::string& rawIn, const std::string& gatewayIn) {
  std::string raw = Trim(rawIn), gw = Trim(gatewayIn);
  if (raw.empty() || gw.empty()) return raw;
  size_t sep = raw.find("://");
  if (sep == std::string::npos || sep == 0) return raw;
  std::string scheme = raw.substr(0, sep);
  std::string rest = raw.substr(sep + 3);
  size_t pathAt = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, pathAt);
  std::string tail = pathAt == std::string::npos ? "" : rest.substr(pathAt);
  // Drops any user info; the last @ counts, as a password may contain one.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return raw;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return raw;
      port = authority.substr(close + 2);
    }
  } else {
    // With no colon, c is npos: the host is the whole authority and the port stays empty.
    size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string::npos) port = authority.substr(c + 1);
  }
  if (host.empty()) return raw;
  // Neither default is 7070, so a URL without a port is never rewritten.
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (port != "7070") return raw;
  std::string path = tail, query;
  if (size_t q = tail.find_first_of("?#"); q != std::string::npos) {
    // Split so that an empty path can be filled in ahead of the query: ?a=1 becomes
    // /v1/metrics?a=1.
    path = tail.substr(0, q);
    query = tail.substr(q);
  }
  if (path.empty()) path = "/v1/metrics";
  std::string h = gw.find(':') != std::string::npos ? "[" + gw + "]" : gw;
  return "http://" + h + ":7070" + path + query;
}

}  // namespace nv::probe
