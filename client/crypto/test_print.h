// Test-only: lets GoogleTest print nv::Error values in failure messages.
#pragma once

#include <ostream>

#include "common/error.h"

namespace nv {

inline void PrintTo(const Error& e, std::ostream* os) { *os << (e ? e.Message() : "<nil>"); }
inline std::string Text(const Error& e) { return e ? e.Message() : "<nil>"; }

}  // namespace nv
