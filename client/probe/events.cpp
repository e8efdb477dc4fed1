/*
 * Holds session events until a report carries them, and writes that report as JSON. Events pass
 * through one vector guarded by one mutex: take hands over the batch for encodeReport, and restore
 * returns it if delivery fails. Event and report times both get their text from FormatRFC3339Nano.
 */
#include "client/probe/events.h"

#include <fmt/format.h>

#include <ctime>

#include "client/jsonout/jsonout.h"
#include "client/probe/probe.h"

namespace nv::probe {

void eventQueue::add(Event e) {
  std::lock_guard<std::mutex> l(mu_);
  pending_.push_back(std::move(e));
  trimLocked();
}

std::vector<Event> eventQueue::take() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Event> out;
  // The swap empties the queue without copying an event; whatever is added afterwards belongs to
  // the next batch.
  out.swap(pending_);
  return out;
}

void eventQueue::restore(std::vector<Event> events) {
  if (events.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  // Returned events are older than those that arrived meanwhile, so they go in front. With 150
  // returned and 100 waiting, trimLocked drops the first 50, all of them returned ones.
  events.insert(events.end(), std::make_move_iterator(pending_.begin()),
                std::make_move_iterator(pending_.end()));
  pending_ = std::move(events);
  trimLocked();
}

size_t eventQueue::Pending() const {
  std::lock_guard<std::mutex> l(mu_);
  return pending_.size();
}

size_t eventQueue::Dropped() const {
  std::lock_guard<std::mutex> l(mu_);
  return dropped_;
}

// The caller must already hold mu_, which one thread cannot lock twice.
void eventQueue::trimLocked() {
  if (pending_.size() <= maxPendingEvents) return;
  size_t extra = pending_.size() - maxPendingEvents;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(extra));
  dropped_ += extra;
}

std::string FormatRFC3339Nano(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 can leave a negative fraction: -1 ns
  // becomes second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs--;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    // 500000000 is cut to "5". The fraction is not zero here, so a digit to keep is always found.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

std::string encodeReport(const Report& r) {
  jsonout::JsonOut j;
  j.BeginObject();
  j.Key("client_id").String(r.ClientID).Key("current_server").String(r.CurrentServer);
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) j.Key(key).String(v);
  };
  optional("public_ip", r.PublicIP);
  optional("platform", r.Platform);
  optional("app_version", r.AppVersion);
  optional("device_name", r.DeviceName);
  j.Key("probes");
  // Without probes the key stays and holds null, not an empty array; the events key is left out
  // instead.
  if (r.Probes == nullptr || r.Probes->empty()) {
    j.Null();
  } else {
    j.BeginArray();
    for (const Probe& p : *r.Probes) {
      j.BeginObject().Key("server").String(p.Server).Key("rtt_ms").Double(p.RTTMs);
      j.Key("jitter_ms").Double(p.JitterMs).Key("loss_pct").Double(p.LossPct);
      j.Key("ok").Bool(p.OK).EndObject();
    }
    j.EndArray();
  }
  if (r.Events != nullptr && !r.Events->empty()) {
    j.Key("events").BeginArray();
    for (const Event& e : *r.Events) {
      j.BeginObject().Key("ts").String(FormatRFC3339Nano(e.TS)).Key("kind").String(e.Kind);
      if (!e.Note.empty()) j.Key("note").String(e.Note);
      j.EndObject();
    }
    j.EndArray();
  }
  j.Key("ts").String(FormatRFC3339Nano(r.TS));
  j.EndObject();
  return j.Take();
}

}  // namespace nv::probe
