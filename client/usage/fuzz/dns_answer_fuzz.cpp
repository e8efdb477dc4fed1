// The DNS message readers over arbitrary payloads.
#include <cstddef>
#include <cstdint>

#include "client/usage/dns.h"

// Results are ignored, as only a crash or sanitizer report matters. Names are also decoded from
// the first 64 offsets, header bytes included.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  nv::usage::dnsAnswerIPv4(in);
  nv::usage::dnsAddressOwners(in);
  uint16_t id;
  std::string name;
  nv::usage::dnsQuery(in, &id, &name);
  for (size_t off = 0; off < size && off < 64; ++off) (void)nv::usage::decodeDNSName(in, off);
  return 0;
}
