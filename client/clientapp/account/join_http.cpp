// The HTTPS client of -join and -leave-network: one POST, 30 s in all, no proxy.
#include "client/clientapp/account/join_http.h"

#include <curl/curl.h>

#include <memory>

#include "client/clientapp/account/login.h"
#include "client/probe/http.h"
#include "common/strings.h"

namespace nv::clientapp {
namespace {

// 1 << 20 is 1048576 bytes, the limit that JoinAnswer::body promises.
constexpr size_t kMaxAnswer = 1 << 20;

// Both callbacks write here through their user pointer. It lives on JoinPost's stack, which is
// enough because curl_easy_perform returns only when the transfer is over.
struct Sink {
  std::string body, statusText;
};

// With 1048570 bytes held and 100 arriving, 6 are kept and 100 are reported. libcurl takes any
// smaller count for a failed write and aborts the transfer.
size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  size_t len = size * n;
  if (s->body.size() < kMaxAnswer) s->body.append(p, std::min(len, kMaxAnswer - s->body.size()));
  return len;  // the rest is dropped, not an error
}

// Called once per header line. "HTTP/1.1 403 Forbidden" yields "403 Forbidden", and a later status
// line, such as the one after an interim 100, replaces the earlier text.
size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  std::string_view line(p, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    s->statusText = sp == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(sp + 1)));
  }
  return size * n;
}

}  // namespace

Result<JoinAnswer> JoinPost(const std::string& link, const std::string& body, bool skipVerify) {
  // The address comes from an invite or the configuration file; a device proof or an invite
  // token goes in clear only to this machine.
  std::string url = link;
  if (url.starts_with("http://") && !IsLoopbackURLHost(std::string_view(url).substr(7))) {
    url = "https://" + url.substr(7);
  }
  // A local static is initialised once even when threads race, and before the first handle is
  // created.
  static const bool inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)inited;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Errorf("Post \"{}\": out of memory", url);
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // "*" matches every host, so proxy settings in the environment have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, skipVerify ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, skipVerify ? 0L : 2L);
  if (const char* ca = probe::CABundleOverride()) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps this pointer without copying, so body must outlive the transfer. The explicit
  // size spares it from looking for a terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  // Only transport failures end here. A 403 or 500 is a completed transfer and goes back to the
  // caller in status.
  if (rc != CURLE_OK) {
    return Errorf("Post \"{}\": {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  JoinAnswer a;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  a.statusText = sink.statusText;
  a.body = std::move(sink.body);
  return a;
}

}  // namespace nv::clientapp
