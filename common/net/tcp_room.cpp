// Kept apart from the other socket code: the kernel's tcp_info with the fields below comes from
// <linux/tcp.h>, which cannot be included beside the C library's <netinet/tcp.h>.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/net/fd_conn.h"

namespace nv::net {

size_t FdConn::SendRoom(size_t unsent_limit) const {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  constexpr size_t kNeeded = offsetof(tcp_info, tcpi_snd_wnd) + sizeof ti.tcpi_snd_wnd;
  if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || len < kNeeded) {
    return std::numeric_limits<size_t>::max();
  }
  const uint64_t sent = ti.tcpi_bytes_sent - ti.tcpi_bytes_retrans;
  const uint64_t in_flight = sent > ti.tcpi_bytes_acked ? sent - ti.tcpi_bytes_acked : 0;
  const uint64_t window = ti.tcpi_snd_wnd > in_flight ? ti.tcpi_snd_wnd - in_flight : 0;
  const uint64_t queue = unsent_limit > ti.tcpi_notsent_bytes ? unsent_limit - ti.tcpi_notsent_bytes : 0;
  return size_t(window + queue);
}

}  // namespace nv::net
