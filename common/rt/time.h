// Time values shared by the runtime kit. Wall-clock time points are used for deadlines, as the
// connection deadlines of the tunnel are absolute times of day.
#pragma once

#include <chrono>

namespace nv {

using Clock_t = std::chrono::system_clock;
using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The zero Time: "no deadline". Any other value is an absolute deadline; one in the past fails
// the next operation at once.
inline constexpr Time kNoDeadline{};

}  // namespace nv
