// libFuzzer target for the record layer and the handshake parsers (both roles).
//   cmake -DCMAKE_CXX_COMPILER=clang++ ... && ninja tls13_fuzz && ./tls13_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>

#include "client/tls13/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nv::tls13::fuzz::RunOne(nv::tls13::ByteView(data, size));
  return 0;
}
