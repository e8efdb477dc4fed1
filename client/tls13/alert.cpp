/*
 * Uses Go's wording where GoAlertText has one; other codes print numerically.
 */
#include "client/tls13/alert.h"

#include <fmt/format.h>

#include "common/tlsalert.h"

namespace nv::tls13 {

std::string AlertText(uint8_t desc) {
  if (const char* text = GoAlertText(desc)) return text;
  return fmt::format("alert({})", desc);
}

}  // namespace nv::tls13
