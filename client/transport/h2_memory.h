// The allocator nghttp2 runs on. nghttp2 keeps one frame buffer per session, 16 KiB at least and
// as large as the largest frame the session has sent, for the session's whole life, and writes
// each frame from its start: taken from the heap, the whole of it stays resident once any
// earlier owner of that memory touched it. Blocks that large are mapped on their own instead,
// so a session that sends small frames holds a page or two of it, and a session's end gives
// them back to the system at once.
#pragma once

#include <nghttp2/nghttp2.h>

namespace nv::transport {

nghttp2_mem* H2Memory();

}  // namespace nv::transport
