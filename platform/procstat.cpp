/*
 * Reads a process's start time and zombie state from its /proc stat line, giving nullopt when the
 * line cannot be read or parsed.
 */
#include "platform/procstat.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace nv::platform {

std::optional<ProcStat> ReadProcStat(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The name (field 2) is in parentheses and may hold anything, spaces and ')' too.
  size_t close = s.rfind(')');
  // An unreadable file leaves s empty and ends here too. Adding 2 skips the parenthesis and the
  // space before the state.
  if (close == std::string::npos || close + 2 > s.size()) return std::nullopt;
  std::istringstream rest(s.substr(close + 2));
  std::string state, field;
  rest >> state;
  // Each read overwrites the last, leaving field 22, the start time in clock ticks since boot.
  for (int i = 4; i <= 22; i++) rest >> field;  // fields 4..22
  ProcStat st;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), st.start);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  st.zombie = state == "Z";
  return st;
}

}  // namespace nv::platform
