// Fleet reports: in-band as a "REPORT " frame first, else a POST to the report URL; after an
// in-band report, the data-path check (the report endpoint's health page through the tunnel)
// and the internet check (public addresses past the server). Undelivered events go back to the
// queue for the next report.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <thread>

#include "client/probe/probe.h"
#include "client/probe/report_url.h"
#include "common/log.h"
#include "common/strings.h"

namespace nv::probe {
namespace {

// The 16-byte buffer fits the larger IPv6 form; the parsed bytes are thrown away and only the
// verdict is used.
bool ParsesAsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

std::optional<std::string> healthURL(const std::string& reportURL) {
  // The handle frees itself on each early return; strings handed out by curl_url_get are separate
  // and need their own curl_free.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, reportURL.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr ||
      host[0] == 0) {
    curl_free(host);
    return std::nullopt;
  }
  curl_free(host);
  curl_url_set(u.get(), CURLUPART_PATH, "/healthz", 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string s = out;
  curl_free(out);
  return s;
}

void Prober::RecordEvent(const std::string& kind, const std::string& note) {
  events_.add(Event{now(), kind, note});
}

void Prober::SetFrameSender(FrameSender send) {
  // An empty function is stored as a null pointer, so reports() and report() need only a null
  // check. A report that has already loaded the old sender keeps it alive through its own
  // shared_ptr.
  sendFrame_.store(send ? std::make_shared<const FrameSender>(std::move(send)) : nullptr);
}

void Prober::SetGatewayReportURL(const std::string& url) {
  // An empty URL leaves the previous URL and the gateway flag as they were.
  if (url.empty()) return;
  store(reportURL_, url);
  viaGateway_.store(true);
}

std::string Prober::currentReportURL() const { return load(reportURL_); }

std::string Prober::PublicIP() const { return load(publicIP_); }

bool Prober::reports() const { return sendFrame_.load() != nullptr || !currentReportURL().empty(); }

// True means that there was nothing to try or that the report ended in time, not that the events
// arrived: a failed report fires done as well. After false the report is still running.
bool Prober::FlushEvents(Duration timeout) {
  if (PendingEvents() == 0 || !reports()) return true;
  auto done = std::make_shared<rt::Event>();
  startReport(LastProbes(), done);
  rt::TimerPtr timer = clock_->NewTimer(timeout);
  // Index 0 is done and 1 is the timer. The event is shared, so the report can still fire it after
  // a timeout has ended this call.
  int which = rt::WaitAny({done.get(), timer.get()});
  timer->Stop();
  return which == 0;
}

void Prober::startReport(std::vector<Probe> probes, std::shared_ptr<rt::Event> done) {
  // Counted before the thread starts, so a wait that begins right after this call includes the
  // report; self keeps the Prober alive for the detached thread.
  reportTasks_.Add();
  std::thread([self = shared_from_this(), probes = std::move(probes), done] {
    self->report(probes);
    if (done) done->Fire();
    self->reportTasks_.Done();
  }).detach();
}

void Prober::lookupPublicIP() {
  auto resp = http_.Get(cfg_.publicIPURL(), publicIPMaxBytes);
  // Failure leaves publicIP_ empty, and so the next report asks again.
  if (!resp.ok() || resp->status != 200) return;
  std::string ip(TrimSpace(resp->body));
  if (ParsesAsIP(ip)) store(publicIP_, ip);
}

void Prober::report(const std::vector<Probe>& probes) {
  if (PublicIP().empty()) lookupPublicIP();
  // The queue is empty from here on, so each path below that does not deliver must restore the
  // events.
  std::vector<Event> events = events_.take();
  Report r{.ClientID = cfg_.ClientID,
           .CurrentServer = Current(),
           .PublicIP = PublicIP(),
           .Platform = cfg_.Platform,
           .AppVersion = cfg_.AppVersion,
           .DeviceName = cfg_.DeviceName,
           .Probes = &probes,
           .Events = &events,
           .TS = now()};
  // Encoded before any restore, because r only points at events and restore moves them away.
  const std::string body = encodeReport(r);

  if (auto send = sendFrame_.load()) {
    auto bytes =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    Error err = (*send)(bytes);
    if (!err) {
      if (checkDataPath()) checkInternet();
      return;
    }
    // ErrNoTunnel alone falls through to the POST; any other send error counts as a failure and
    // ends the report.
    if (!err.Is(ErrNoTunnel)) {
      events_.restore(std::move(events));
      reportFails_.fetch_add(1);
      log::Printf("probe: report frame: {}", err);
      return;
    }
    if (viaGateway_.load()) {
      // The gateway's URL is reachable only through the tunnel, which is down.
      events_.restore(std::move(events));
      return;
    }
  }
  postReport(body, events);
}

void Prober::postReport(const std::string& body, std::vector<Event>& events) {
  const std::string url = currentReportURL();
  if (url.empty()) {
    events_.restore(std::move(events));
    return;
  }
  auto resp = http_.Post(url, "application/json", body, 0);
  if (!resp.ok()) {
    // A refusal is still an answer from the other end, so it clears the count although the events
    // were not delivered.
    if (isConnRefused(resp.error())) {
      reportFails_.store(0);
    } else {
      reportFails_.fetch_add(1);
    }
    events_.restore(std::move(events));
    log::Printf("probe: report: {}", resp.error());
    return;
  }
  // Any HTTP answer clears the count, but only a 2xx lets the events go: a 503 puts them back.
  if (resp->status < 200 || resp->status > 299) events_.restore(std::move(events));
  reportFails_.store(0);
}

// Any HTTP status or a refusal passes, as both show that traffic got through. Without a usable URL
// the result is false and the count stays untouched.
bool Prober::checkDataPath() {
  auto url = healthURL(currentReportURL());
  if (!url) return false;
  auto resp = http_.Get(*url, 0);
  if (resp.ok() || isConnRefused(resp.error())) {
    reportFails_.store(0);
    return true;
  }
  reportFails_.fetch_add(1);
  log::Printf("probe: data path: {}", resp.error());
  return false;
}

void Prober::checkInternet() {
  Error last;
  // Targets are tried in order and the first success ends the round; a round counts as one failure
  // however many targets it tried.
  for (const std::string& target : cfg_.internetTargets()) {
    last = dialInternet_(target);
    if (!last) {
      internetFails_.store(0);
      if (internetDown_.exchange(false)) log::Print("probe: internet: reachable again");
      return;
    }
  }
  int64_t fails = internetFails_.fetch_add(1) + 1;
  // The exchange runs only once the limit is reached and returns the old state, so an outage is
  // logged once, with the error of the last target tried.
  if (fails >= internetDownAfter && !internetDown_.exchange(true)) {
    log::Printf(
        "probe: internet: unreachable past the server ({}) — the tunnel is up, the way out is not",
        last);
  }
}

}  // namespace nv::probe
