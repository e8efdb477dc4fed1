// Session events queued for the next fleet report, and the report's JSON form.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "common/rt/time.h"

namespace nv::probe {

inline constexpr size_t maxPendingEvents = 200;

struct Event {
  Time TS;           // UTC
  std::string Kind;  // "connected", "dial_failed", "tunnel_lost", ...
  std::string Note;  // omitted from the report when empty
};

// Events not yet delivered, oldest first, at most maxPendingEvents: when more arrive the oldest
// go and are counted as dropped. A report takes the whole queue, so an event is in at most one
// report at a time, and puts it back in front (restore) when the report fails.
class eventQueue {
 public:
  void add(Event e);
  std::vector<Event> take();
  void restore(std::vector<Event> events);
  size_t Pending() const;
  size_t Dropped() const;

 private:
  void trimLocked();

  mutable std::mutex mu_;
  std::vector<Event> pending_;
  size_t dropped_ = 0;
};

// Time as RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped, and "Z".
std::string FormatRFC3339Nano(Time t);

struct Probe;

// What one report says, in the order of its keys.
struct Report {
  std::string ClientID;
  std::string CurrentServer;
  std::string PublicIP;                        // omitted when empty
  std::string Platform;                        // omitted when empty
  std::string AppVersion;                      // omitted when empty
  std::string DeviceName;                      // omitted when empty
  const std::vector<Probe>* Probes = nullptr;  // null or empty: "probes":null
  const std::vector<Event>* Events = nullptr;  // omitted when null or empty
  Time TS;
};

// Compact JSON, no line end, strings HTML-safe.
std::string encodeReport(const Report& r);

}  // namespace nv::probe
