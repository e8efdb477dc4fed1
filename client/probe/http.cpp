/*
 * Runs blocking HTTP requests through libcurl. Get and Post both end in Do, which sets up a new
 * handle for each call, so no connection is reused. OnBody gathers the reply in a Sink up to the
 * caller's limit, and TransportError words a failed transfer. A status such as 404 is still a
 * result with its body, not an error.
 */
#include "client/probe/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/net/socket.h"

namespace nv::probe {
namespace {

void GlobalInit() {
  // Requests may start on several threads; the first one initialises curl while the others wait
  // for it to finish.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  size_t limit = 0;
  bool full = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  size_t len = size * n;
  // The min keeps the unsigned subtraction from wrapping. With a limit of 10, 8 bytes held and 5
  // arriving, room is 2, so two are kept and the transfer stops. A body of exactly 10 bytes ends
  // normally.
  size_t room = s->limit - std::min(s->limit, s->body.size());
  s->body.append(data, std::min(len, room));
  if (len > room) {
    // What was read is all the caller wants; ending the transfer here is not a failure.
    s->full = true;
    // A return value other than len makes curl give up with CURLE_WRITE_ERROR, which Do accepts
    // when full is set.
    return 0;
  }
  return len;
}

// "host:port" of the URL, with the scheme's port when it names none, for the error text.
std::string HostPort(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string h = host;
    // curl returns an IPv6 host in brackets; "[::1]" is cut to "::1" before the port is joined on.
    if (h.size() > 1 && h.front() == '[') h = h.substr(1, h.size() - 2);
    out = net::JoinHostPort(h, port);
  }
  // Either pointer may still be null, which curl_free ignores. Freeing here also covers a host
  // that was read when the port was not.
  curl_free(host);
  curl_free(port);
  return out;
}

// The cause in the words Go's client would use.
Error TransportError(CURLcode rc, long osErrno, const std::string& url, const char* errbuf) {
  std::string addr = HostPort(url);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::New(
          "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
          ErrKind::kTimeout);
    case CURLE_COULDNT_RESOLVE_HOST: {
      std::string host = addr.substr(0, addr.rfind(':'));
      return Errorf("dial tcp: lookup {}: no such host", host);
    }
    case CURLE_COULDNT_CONNECT:
      // Without an errno there is no system cause to name, so curl's own text is used below.
      if (osErrno != 0) {
        return Error::Wrap("dial tcp " + addr,
                           Error::FromErrno("connect", static_cast<int>(osErrno)));
      }
      break;
    default:
      break;
  }
  // errbuf has the more detailed message but may be empty; the fixed text for the code then stands
  // in.
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // Go's errors start in lower case; an acronym ("SSL certificate problem") keeps its case.
  bool word = text.size() > 1 && text[1] >= 'a' && text[1] <= 'z';
  if (word && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return Error::New(text);
}

}  // namespace

Result<HTTPResponse> HTTPClient::Get(const std::string& url, size_t maxBody) const {
  return Do("Get", url, nullptr, nullptr, maxBody);
}

Result<HTTPResponse> HTTPClient::Post(const std::string& url, const std::string& contentType,
                                      const std::string& body, size_t maxBody) const {
  return Do("Post", url, &contentType, &body, maxBody);
}

Result<HTTPResponse> HTTPClient::Do(const char* method, const std::string& url,
                                    const std::string* contentType, const std::string* body,
                                    size_t maxBody) const {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Errorf("{} \"{}\": out of memory", method, url);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.limit = maxBody;
  // libcurl takes 0 as no time limit, so a timeout of 500 microseconds, which rounds down to 0 ms,
  // is raised to 1 ms.
  auto ms = std::max<long>(
      1,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  // Other schemes that curl may support, such as file, are refused.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never takes a request that started over TLS (a password, a token) to clear text.
  bool tls = url.starts_with("https://");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  if (const char* ca = CABundleOverride()) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (body != nullptr) {
    headers.reset(curl_slist_append(nullptr, ("Content-Type: " + *contentType).c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // curl does not copy the body, so it must stay alive and unchanged until curl_easy_perform
    // returns. The explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  HTTPResponse resp;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  // A write error that OnBody caused at the limit counts as success, and the body is then the
  // first maxBody bytes.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full)) {
    long osErrno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
    return Error::Wrap(fmt::format("{} \"{}\"", method, url),
                       TransportError(rc, osErrno, url, errbuf));
  }
  resp.body = std::move(sink.body);
  return resp;
}

const char* CABundleOverride() {
  const char* f = std::getenv("SSL_CERT_FILE");
  // An empty variable counts as unset. The string belongs to the environment, so the pointer must
  // not be kept across a change to it.
  return f != nullptr && *f != '\0' ? f : nullptr;
}

bool isConnRefused(const Error& err) {
  if (!err) return false;
  if (err.Errno() == ECONNREFUSED) return true;
  // Errors without that errno are judged by their text, in lower case so that capitals do not
  // matter; "actively refused" is how Windows words it.
  std::string text = err.Message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text.find("connection refused") != std::string::npos ||
         text.find("actively refused") != std::string::npos;
}

}  // namespace nv::probe
