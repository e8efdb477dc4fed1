#include "client/transport/h2_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace nv::transport {

namespace {

// Each block starts with its size, so that free knows how it was taken.
constexpr size_t kHeader = alignof(std::max_align_t);
constexpr size_t kMapFrom = 16 * 1024;

// The leak checker scans only the heap it keeps: a mapped block (a session's stream table among
// them) has to be named to it, or everything held from there alone is reported as leaked.
void Mapped(void* base, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_register_root_region(base, n);
#else
  (void)base, (void)n;
#endif
}

void Unmapped(void* base, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_unregister_root_region(base, n);
#else
  (void)base, (void)n;
#endif
}

void* Alloc(size_t n, void*) {
  if (n > std::numeric_limits<size_t>::max() - kHeader) return nullptr;
  void* base = nullptr;
  if (n >= kMapFrom) {
    base = ::mmap(nullptr, n + kHeader, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    Mapped(base, n + kHeader);
  } else {
    base = std::malloc(n + kHeader);
    if (base == nullptr) return nullptr;
  }
  *static_cast<size_t*>(base) = n;
  return static_cast<char*>(base) + kHeader;
}

size_t SizeOf(void* p) { return *reinterpret_cast<size_t*>(static_cast<char*>(p) - kHeader); }

void Free(void* p, void*) {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - kHeader;
  const size_t n = SizeOf(p);
  if (n >= kMapFrom) {
    Unmapped(base, n + kHeader);
    ::munmap(base, n + kHeader);
  } else {
    std::free(base);
  }
}

void* Calloc(size_t count, size_t size, void* ud) {
  if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return nullptr;
  const size_t n = count * size;
  void* p = Alloc(n, ud);
  // Mapped pages come zeroed.
  if (p != nullptr && n < kMapFrom) std::memset(p, 0, n);
  return p;
}

void* Realloc(void* p, size_t n, void* ud) {
  if (p == nullptr) return Alloc(n, ud);
  void* q = Alloc(n, ud);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(n, SizeOf(p)));
  Free(p, ud);
  return q;
}

}  // namespace

nghttp2_mem* H2Memory() {
  static nghttp2_mem mem{nullptr, &Alloc, &Free, &Calloc, &Realloc};
  return &mem;
}

}  // namespace nv::transport
