/*
 * Makes one blocking HTTP request with libcurl and hands back the status and body. While
 * curl_easy_perform runs, curl calls onBody to gather the answer and onProgress to watch the
 * context, both through the Sink on coordRequest's stack. An HTTP error status is still an ok
 * result, so the caller has to look at status.
 */
#include "client/peer/coord_http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace nv::peer {
namespace {

constexpr size_t kMaxBody = 4 << 20;

struct Sink {
  std::string body;
  const rt::Context* ctx;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  // Taking fewer bytes than offered makes curl fail the transfer, so a body over the limit is an
  // error and not a cut-off answer.
  if (s->body.size() + size * n > kMaxBody) return 0;
  s->body.append(p, size * n);
  return size * n;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl abort the transfer.
  return static_cast<Sink*>(ud)->ctx->IsDone() ? 1 : 0;
}

}  // namespace

Result<CoordResponse> coordRequest(const rt::ContextPtr& ctx, Duration timeout,
                                   const std::string& url, const std::string& token,
                                   const std::string* body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const char* method = body ? "Post" : "Get";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Errorf("{} \"{}\": out of memory", method, url);
  CURL* c = h.get();
  Sink sink{{}, ctx.get()};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  if (body) hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
  // curl does not copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(hdrs, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // curl calls the progress function only with this switched off; without it a cancelled context
  // would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    // The explicit size lets the body hold zero bytes. curl reads the caller's buffer in place,
    // without a copy.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Asked first, because an abort by onProgress would otherwise show up as curl's own callback
    // error.
    if (ctx->IsDone()) return Errorf("{} \"{}\": context canceled", method, url);
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Errorf("{} \"{}\": {}", method, url, why);
  }
  CoordResponse r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(sink.body);
  return r;
}

}  // namespace nv::peer
