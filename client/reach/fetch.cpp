// One fetch of https://host/ through a caller's lookup and dialer. libcurl speaks HTTP and TLS;
// the connection itself is always ours: before each request we resolve and dial the request's
// host with the given functions and hand curl the connected socket, so a redirect to another
// host goes through the same dialer. Redirects are followed here, not by curl, for that reason;
// one easy handle per fetch carries the fetch's own cookie store across them.
#include "client/reach/fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "common/net/socket.h"

namespace nv::reach {
namespace {

constexpr auto kFetchLimit = std::chrono::seconds(12);
constexpr int kMaxAddrs = 3;
constexpr char kUserAgent[] =
    "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0 Mobile "
    "Safari/537.36";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct URLParts {
  std::string scheme, host, port;
};

nv::Result<URLParts> ParseURL(const std::string& url) {
  CURLU* u = curl_url();
  URLParts p;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  auto get = [&](CURLUPart part, std::string* out, unsigned flags) {
    char* v = nullptr;
    if (!ok || curl_url_get(u, part, &v, flags) != CURLUE_OK) {
      ok = false;
      return;
    }
    *out = v;
    curl_free(v);
  };
  get(CURLUPART_SCHEME, &p.scheme, 0);
  get(CURLUPART_HOST, &p.host, 0);
  get(CURLUPART_PORT, &p.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  if (!ok) return Errorf("invalid URL {}", url);
  if (p.host.size() > 1 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

// The first of at most three addresses of host that connects.
nv::Result<std::shared_ptr<net::FdConn>> DialHost(const rt::ContextPtr& ctx,
                                                  const std::string& host, const std::string& port,
                                                  const Lookup& lookup, const Dial& dial) {
  auto addrs = lookup(ctx, host);
  if (!addrs.ok()) return addrs.error();
  if (addrs->empty()) return Errorf("no address for {}", host);
  Error last;
  for (size_t i = 0; i < addrs->size() && i < kMaxAddrs; i++) {
    auto c = dial(ctx, "tcp", net::JoinHostPort((*addrs)[i], port));
    if (c.ok()) return c;
    last = c.error();
  }
  return last;
}

// What curl's callbacks share with one request.
struct Transfer {
  int fd = -1;  // the connected socket curl takes over; -1 once taken
  std::string body;
  rt::ContextPtr ctx;
};

curl_socket_t OpenSocket(void* clientp, curlsocktype, struct curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(clientp);
  int fd = t->fd;
  t->fd = -1;
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

size_t WriteBody(char* data, size_t size, size_t n, void* clientp) {
  auto* t = static_cast<Transfer*>(clientp);
  size_t len = size * n;
  size_t room = static_cast<size_t>(kMaxBody) - t->body.size();
  t->body.append(data, std::min(len, room));
  return len <= room ? len : 0;  // a full buffer ends the transfer; what was read counts
}

int Progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(clientp)->ctx->IsDone() ? 1 : 0;
}

bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

bool ValidURLHost(const std::string& host) {
  for (unsigned char c : host) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::string_view("\"#%<>?[\\]^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return ParseURL("https://" + host + "/").ok();
}

Outcome Fetch(const rt::ContextPtr& ctx, const std::string& host, const Lookup& lookup,
              const Dial& dial) {
  GlobalInit();
  const auto start = std::chrono::steady_clock::now();
  auto [fctx, cancel] = rt::WithTimeout(ctx, kFetchLimit);
  Outcome o;
  auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  auto fail = [&](const std::string& text, bool timeout) {
    timeout = timeout || fctx->Err().Is(ErrDeadlineExceeded);
    o.Err = ShortError(text, timeout);
    o.Ms = elapsedMs();
    cancel();
    return o;
  };

  CURL* h = curl_easy_init();
  if (!h) return fail("curl: out of memory", false);
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: text/html,application/xhtml+xml,*/*;q=0.8");
  headers = curl_slist_append(headers, "Accept-Language: ru,en;q=0.8");
  struct Cleanup {
    CURL* h;
    curl_slist* hs;
    ~Cleanup() {
      curl_slist_free_all(hs);
      curl_easy_cleanup(h);
    }
  } cleanup{h, headers};

  char errbuf[CURL_ERROR_SIZE];
  Transfer t;
  t.ctx = fctx;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // an empty store of this fetch's own
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kFetchLimit).count()));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, SockOpt);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  std::string url = "https://" + host + "/";
  for (int request = 1;; request++) {
    auto parts = ParseURL(url);
    if (!parts.ok()) return fail(parts.error().Message(), false);
    auto conn = DialHost(fctx, parts->host, parts->port, lookup, dial);
    if (!conn.ok()) {
      Error e = conn.error();
      return fail(e.Message(), e.IsKind(ErrKind::kTimeout) || e.IsKind(ErrKind::kDeadline));
    }
    // Curl owns a duplicate of the socket; ours stays open (a close would shut the socket down
    // under curl) until the request is over, and is shut down at once if the fetch is given up.
    t.fd = ::dup((*conn)->Fd());
    if (t.fd < 0) return fail("dup: too many open files", false);
    auto unhook = fctx->AfterFunc([c = *conn] { c->Close(); });
    struct curl_slist* connectTo =
        curl_slist_append(nullptr, ("::" + (*conn)->RemoteAddr().address).c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        fctx->Deadline() - std::chrono::system_clock::now());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, remaining.count()));
    t.body.clear();
    errbuf[0] = 0;
    CURLcode res = curl_easy_perform(h);
    unhook();
    (*conn)->Close();
    if (t.fd >= 0) ::close(t.fd);  // curl never took it
    t.fd = -1;
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
    curl_slist_free_all(connectTo);

    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0) {
      if (fctx->IsDone() && !fctx->Err().Is(ErrDeadlineExceeded)) {
        return fail(fctx->Err().Message(), false);
      }
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(res);
      return fail(text, res == CURLE_OPERATION_TIMEDOUT);
    }
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (IsRedirect(code) && next && *next) {
      if (request >= kMaxRequests) return fail("too many redirects", false);
      url = next;
      continue;
    }
    o.Reached = true;
    o.Status = static_cast<int>(code);
    o.Bytes = static_cast<int64_t>(t.body.size());
    o.Final = parts->host;
    Judgement j = Judge(o.Status, t.body);
    o.Blocked = std::move(j.blocked);
    o.Challenge = std::move(j.challenge);
    o.Ms = elapsedMs();
    cancel();
    return o;
  }
}

}  // namespace nv::reach
