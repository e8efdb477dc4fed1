#include "common/log.h"

#include "common/gofmt.h"

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <mutex>

namespace nv::log {

namespace {

struct State {
  std::mutex mu;
  int extra_fd = -1;
  // Set once a write there failed (its reader went away, the disk filled): the rest of the
  // lines go to the other output only, so a dead pipe costs no system call per line.
  bool stderr_failed = false;
  bool extra_failed = false;
  bool json = false;
  std::function<void(std::string_view)> sink;
};

State& S() {
  static State* s = new State();  // outlives static destruction: tasks may log at exit
  return *s;
}

// False when the output failed for good. A full non-blocking pipe only loses this line.
bool WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string_view TrimNewline(std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  return msg;
}

void JsonEscape(std::string& out, std::string_view s) {
  char buf[8];
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

std::string FormatPlain(std::string_view msg, std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(buf);
  // Messages carry outside text (DNS names, SOCKS targets, server replies, paths, option
  // values), and readers of this log act on lines by their start: nothing in a message may end
  // the line or begin another, whichever call site built it.
  std::string_view body = TrimNewline(msg);
  bool plain = true;
  for (unsigned char c : body) {
    if (c < 0x20 || c >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(body);
  } else {
    out.append(EscapeForLog(body));
  }
  out += '\n';
  return out;
}

std::string FormatJSON(std::string_view msg, std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() %
            1000;
  if (ms < 0) ms += 1000;
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[40];
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  std::string out = fmt::format("{{\"time\":\"{}.{:03d}{}\",\"level\":\"INFO\",\"msg\":\"", date,
                                static_cast<int>(ms), zone);
  JsonEscape(out, TrimNewline(msg));
  out += "\"}\n";
  return out;
}

void Print(std::string_view msg) {
  auto now = std::chrono::system_clock::now();
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  std::string line = s.json ? FormatJSON(msg, now) : FormatPlain(msg, now);
  if (s.sink) {
    s.sink(line);
  } else if (!s.stderr_failed && !WriteFd(STDERR_FILENO, line)) {
    s.stderr_failed = true;
  }
  if (s.extra_fd >= 0 && !s.extra_failed && !WriteFd(s.extra_fd, line)) s.extra_failed = true;
}

void Fatal(std::string_view msg) {
  Print(msg);
  std::fflush(nullptr);
  std::_Exit(1);
}

void SetExtraFd(int fd) {
  std::lock_guard<std::mutex> l(S().mu);
  S().extra_fd = fd;
  S().extra_failed = false;
}

void SetJSON(bool on) {
  std::lock_guard<std::mutex> l(S().mu);
  S().json = on;
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> l(S().mu);
  S().sink = std::move(sink);
}

}  // namespace nv::log
