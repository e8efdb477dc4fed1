// Helpers shared by the files that implement QConn and QStream (quic_conn.cpp: connection life
// and ngtcp2's callbacks; quic_send.cpp: sending and pacing; quic_stream.cpp: streams;
// quic_buffers.cpp: receive blocks and send chunks). Not for use outside them.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/error.h"
#include "common/rt/time.h"

namespace nv::transport::quic::detail {

inline Error StoppedByPeer() { return Error::New("quic: stream stopped by peer"); }

inline bool PastDeadline(Time d) { return d != kNoDeadline && Clock_t::now() >= d; }

template <typename Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, Time d, Pred p) {
  while (!p()) {
    if (d == kNoDeadline) {
      cv.wait(l);
    } else if (cv.wait_until(l, d) == std::cv_status::timeout && !p()) {
      return false;
    }
  }
  return true;
}

}  // namespace nv::transport::quic::detail
