// The QUIC Initial reader over arbitrary datagrams (keys from the datagram's own connection id,
// as the tracker derives them) and the CRYPTO frame walk over arbitrary plaintext.
#include <cstddef>
#include <cstdint>

#include "client/usage/hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::map<uint64_t, std::vector<uint8_t>> pieces;
  for (auto& f : nv::usage::cryptoFrames(in)) pieces.emplace(f.offset, std::move(f.data));
  nv::usage::sniFromHandshake(nv::usage::contiguous(pieces));
  if (size > 6 && data[5] >= 1 && data[5] <= 20 && size >= 6u + data[5]) {
    if (auto k = nv::usage::deriveInitialKeys(in.subspan(6, data[5]))) {
      auto o = nv::usage::openInitial(in, *k);
      if (o.rest.data() && (o.rest.data() < data || o.rest.data() + o.rest.size() > data + size)) {
        __builtin_trap();  // the rest must lie inside the datagram
      }
      nv::usage::openInitials(in, *k);
    }
  }
  return 0;
}
