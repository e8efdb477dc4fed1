// The TLS client-hello reader over arbitrary bytes: records, then the bare handshake.
#include <cstddef>
#include <cstdint>

#include "client/usage/hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = nv::usage::sniFromRecords(in);
  if (!r.name.empty() && r.more) __builtin_trap();  // a name always ends the reassembly
  nv::usage::sniFromHandshake(in);
  nv::usage::serverName(in);
  return 0;
}
