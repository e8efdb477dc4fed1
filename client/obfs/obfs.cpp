#include "client/obfs/obfs.h"

#include <algorithm>

#include "client/crypto/aead.h"
#include "client/obfs/noise.h"
#include "client/obfs/padding.h"
#include "common/gofmt.h"

namespace nv::obfs {

Result<std::optional<std::vector<uint8_t>>> Obfuscator::Unwrap(
    std::span<const uint8_t> data) const {
  auto loc = Locate(data);
  if (!loc.ok()) return loc.error();
  // A frame without payload is a success holding nullopt, so Detect counts it as a match.
  if (!*loc) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(std::in_place, (*loc)->begin(), (*loc)->end());
}

Result<std::vector<uint8_t>> Obfuscator::Wrap(std::span<const uint8_t> data) const {
  auto layout = Layout(data.size());
  if (!layout.ok()) return layout.error();
  std::vector<uint8_t> out(layout->Size(data.size()));
  auto head = layout->Head();
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(data.begin(), data.end(), out.begin() + head.size());
  if (Error e = crypto::RandRead(std::span(out).last(layout->pad))) return e;
  return out;
}

Result<ObfuscatorPtr> New(const std::string& name) {
  if (name == "none") return ObfuscatorPtr(std::make_shared<None>());
  if (name == "padding") return ObfuscatorPtr(std::make_shared<Padding>(256, 0));
  if (name == "jitter") return ObfuscatorPtr(std::make_shared<Padding>(256, 50));
  if (name == "adaptive") return ObfuscatorPtr(std::make_shared<AdaptivePadding>());
  if (name == "noise") return ObfuscatorPtr(std::make_shared<Noise>());
  return Errorf("unknown obfuscator {} (choose: none, padding, jitter, adaptive, noise)",
                GoQuote(name));
}

Result<Detection> Detect(std::span<const uint8_t> data,
                         const std::vector<ObfuscatorPtr>& candidates) {
  Error last = Error::New("no candidates");
  // Order matters: None accepts any bytes, so candidates listed after it are never tried.
  for (const auto& c : candidates) {
    auto r = c->Unwrap(data);
    if (r.ok()) return Detection{c, std::move(*r)};
    last = r.error();
  }
  return Error::Wrap("no candidate matched first frame", last);
}

Result<int> randInt(int max) {
  if (max <= 0) return 0;
  // Rejection sampling keeps the draw uniform: values past the last whole multiple of max in the
  // 64-bit range are drawn again.
  const uint64_t m = uint64_t(max);
  // For max 10, UINT64_MAX ends in 5, so the limit ends in 0 and the top six values are redrawn;
  // keeping them would favour 0 to 5.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % m;
  for (;;) {
    uint64_t v;
    if (Error e = crypto::RandRead({reinterpret_cast<uint8_t*>(&v), sizeof v})) return e;
    if (v < limit) return int(v % m);
  }
}

}  // namespace nv::obfs
