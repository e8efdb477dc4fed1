// TLS alert descriptions as Go's crypto/tls names them ("remote error: tls: bad certificate"):
// error texts that log readers match keep Go's words.
#pragma once

namespace nv {

// nullptr for an alert Go has no name for.
const char* GoAlertText(int alert);

}  // namespace nv
