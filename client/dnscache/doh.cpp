// One DNS-over-HTTPS question over libcurl, and the system resolver with a limit.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/dnscache/resolve.h"
#include "common/gofmt.h"
#include "common/net/socket.h"
#include "common/strings.h"

namespace nv::dnscache {
namespace {

// DoH answers are a few hundred bytes; a body beyond this is refused rather than buffered.
constexpr size_t kMaxBody = 64 * 1024;

// Lookups may start on several threads at once, so call_once makes late callers wait until the
// first has finished libcurl's process-wide setup.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


// State the two libcurl callbacks share with dohLookup for one transfer. It lives on dohLookup's
// stack, which outlasts the blocking curl_easy_perform. too_large records why OnBody stopped,
// since libcurl itself reports only a write error.
struct Transfer {
  std::string body;
  bool too_large = false;
  rt::ContextPtr ctx;
};

size_t OnBody(char* p, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  // With 65,000 bytes held, a chunk of 1,000 would make 66,000, over the 65,536 limit, and is
  // refused whole; exactly 65,536 still passes. Returning fewer bytes than were offered makes
  // libcurl abort the transfer.
  if (t->body.size() + size * n > kMaxBody) {
    t->too_large = true;
    return 0;
  }
  t->body.append(p, size * n);
  return size * n;
}

// A nonzero result aborts the transfer, which is how cancelling ctx ends a request already under
// way. While nothing moves libcurl calls this only about once a second, so a cancel can take that
// long to show.
int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(arg)->ctx->IsDone() ? 1 : 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* s) const { curl_free(s); }
};

// The key Go's decoder would match: exact, else the first that differs only in case.
const nlohmann::json* FindKey(const nlohmann::json& obj, const std::string& key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Objects iterate in sorted key order, not document order: with both "ANSWER" and "answer"
  // present but no "Answer", "ANSWER" wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*it;
    }
  }
  return nullptr;
}

// The first A record's address of a JSON answer; "" when there is none.
Result<std::string> FirstA(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error::New("invalid JSON in DoH answer");
  if (!doc.is_object()) return Error::New("DoH answer is not a JSON object");
  const nlohmann::json* answers = FindKey(doc, "Answer");
  // {"Status":3} ends here with an empty string, not an error; dohLookup turns that into its "no A
  // record" message.
  if (!answers || answers->is_null()) return std::string();
  if (!answers->is_array()) return Error::New("DoH answer: \"Answer\" is not an array");
  std::string found;
  for (const auto& a : *answers) {
    if (a.is_null()) continue;
    if (!a.is_object()) return Error::New("DoH answer: an answer is not an object");
    const nlohmann::json* type = FindKey(a, "type");
    const nlohmann::json* data = FindKey(a, "data");
    if (type && !type->is_null() && !type->is_number_integer()) {
      return Error::New("DoH answer: \"type\" is not an integer");
    }
    if (data && !data->is_null() && !data->is_string()) {
      return Error::New("DoH answer: \"data\" is not a string");
    }
    if (found.empty() && type && type->is_number_integer() && type->get<int64_t>() == 1 && data &&
        data->is_string() && IsIP(data->get<std::string>())) {
      found = data->get<std::string>();
    }
  }
  return found;
}

}  // namespace

Result<std::string> Resolver::dohLookup(const rt::ContextPtr& ctx, const std::string& pinned,
                                        const std::string& endpoint, const std::string& host) {
  GlobalInit();
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0)) {
    return Errorf("parse {}: {}", GoQuote(endpoint), curl_url_strerror(rc));
  }
  // The query is set without libcurl's encoding flag, so host must be escaped here, or an & in it
  // would start another parameter. It replaces any query the endpoint already had.
  std::string query = "name=" + QueryEscape(host) + "&type=A";
  curl_url_set(url.get(), CURLUPART_QUERY, query.c_str(), 0);
  char* raw_full = nullptr;
  char* raw_port = nullptr;
  curl_url_get(url.get(), CURLUPART_URL, &raw_full, 0);
  curl_url_get(url.get(), CURLUPART_PORT, &raw_port, CURLU_DEFAULT_PORT);
  std::unique_ptr<char, CurlFree> full(raw_full), port(raw_port);
  if (!full) return Errorf("parse {}: bad URL", GoQuote(endpoint));
  std::string quoted = GoQuote(full.get());

  if (ctx->IsDone()) return Error::Wrap("Get " + quoted, ctx->Err());
  Duration limit = opts_.doh_request_timeout;
  if (ctx->Deadline() != kNoDeadline) {
    // With the default limits, a first request that spends its 5 s of the 6 s budget leaves the
    // next about 1 s. A deadline already past gives a negative value; the floor of 1 ms below
    // matters because libcurl takes 0 as no timeout.
    limit = std::min(limit, std::chrono::duration_cast<Duration>(ctx->Deadline() - Clock_t::now()));
  }
  auto ms = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));

  // Whatever host the URL names, the connection goes to the pinned address.
  std::string connect_to = "::" + net::JoinHostPort(pinned, port ? port.get() : "443");
  std::unique_ptr<curl_slist, CurlFree> connect_list(
      curl_slist_append(nullptr, connect_to.c_str()));
  std::unique_ptr<curl_slist, CurlFree> headers(
      curl_slist_append(nullptr, "Accept: application/dns-json"));

  // t, errbuf and both lists are declared before the handle so that they are destroyed after it:
  // libcurl keeps pointers to them, not copies.
  Transfer t;
  t.ctx = ctx;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Error::New("curl: cannot create a handle");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, full.get());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_list.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may move the question, never lower it to another scheme (https to http).
  std::string scheme = std::string(full.get()).substr(0, std::string(full.get()).find(':'));
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this OnProgress would not run and a cancelled ctx
  // would go unnoticed until the timeout.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!opts_.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(opts_.ca_pem.data()), opts_.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The context comes first because an abort by OnProgress would otherwise surface as a generic
    // libcurl error, and callers could not recognise the cancellation.
    if (ctx->IsDone()) return Error::Wrap("Get " + quoted, ctx->Err());
    if (t.too_large) return Errorf("doh {}: answer larger than {} bytes", endpoint, kMaxBody);
    long redirects = 0;
    char* where = nullptr;
    // An endpoint with a refused scheme gives the same code, so the redirect count tells the two
    // apart. The URL in where belongs to the handle and must not be freed.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL &&
        curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK && redirects > 0 &&
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &where) == CURLE_OK && where) {
      return Errorf("doh {}: redirect to {} refused: not {}", endpoint, where, scheme);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Error::Wrap("Get " + quoted, Error::New(errbuf[0] ? errbuf : curl_easy_strerror(rc),
                                                     ErrKind::kTimeout));
    }
    return Errorf("Get {}: {}", quoted, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error status still counts as a completed transfer for libcurl, so a 503 gets this far
  // and has to be refused here.
  if (status != 200) return Errorf("doh {}: HTTP {}", endpoint, status);
  auto ip = FirstA(t.body);
  if (!ip.ok()) return ip.error();
  if (ip->empty()) return Errorf("doh {}: no A record for {}", endpoint, host);
  return ip;
}

SystemLookup systemLookup() {
  return [](const rt::ContextPtr& ctx,
            const std::string& host) -> Result<std::vector<std::string>> {
    // getaddrinfo has no limit of its own: it runs on a thread of its own that may outlive
    // this call, which then leaves it behind.
    struct Shared {
      rt::Event done;
      int rc = 0;
      std::vector<std::string> addrs;
    };
    // Both the caller and the detached thread hold this state, and the thread has its own copy of
    // host, so a late getaddrinfo still writes to live memory after the caller has given up.
    auto sh = std::make_shared<Shared>();
    std::thread([sh, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      sh->rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
      for (addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        const void* src =
            a->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            ::inet_ntop(a->ai_family, src, buf, sizeof buf)) {
          // Only the first occurrence is kept, so the order getaddrinfo chose survives;
          // ResolveHost takes the front entry.
          if (std::find(sh->addrs.begin(), sh->addrs.end(), buf) == sh->addrs.end()) {
            sh->addrs.emplace_back(buf);
          }
        }
      }
      if (res) ::freeaddrinfo(res);
      // Firing comes last: the caller reads rc and addrs without a lock, and only once this event
      // has woken it.
      sh->done.Fire();
    }).detach();
    if (rt::WaitAny({&sh->done, &ctx->Done()}) != 0) {
      return Error::Wrap("lookup " + host, ctx->Err());
    }
    if (sh->rc != 0) return Errorf("lookup {}: {}", host, ::gai_strerror(sh->rc));
    return sh->addrs;
  };
}

}  // namespace nv::dnscache
