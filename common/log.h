// The process-wide standard logger: one line per event, each prefixed with the local date and
// time "YYYY/MM/DD HH:MM:SS " and written to standard error (and to an optional second writer),
// or, in JSON mode, one {"time","level","msg"} object per line. Lines are written whole under
// one lock, so concurrent tasks never interleave within a line.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace nv::log {

// Writes one line (the message without prefix; a trailing newline is added if missing).
void Print(std::string_view msg);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Prints the line and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view msg);
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Output set-up, normally done once at start-up.
// Extra file descriptor that receives every line after standard error (-1: none). Not owned.
void SetExtraFd(int fd);
void SetJSON(bool on);
// Replaces standard error as the primary output (tests); nullptr restores it. The sink gets
// the whole formatted line including the newline.
void SetSink(std::function<void(std::string_view line)> sink);

// The formatted forms, exposed for tests.
std::string FormatPlain(std::string_view msg, std::chrono::system_clock::time_point t);
std::string FormatJSON(std::string_view msg, std::chrono::system_clock::time_point t);

}  // namespace nv::log
