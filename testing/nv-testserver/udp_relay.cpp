/*
 * Answers a UDP target request and then relays in two loops, the calling thread taking frames to
 * the socket and a second thread taking datagrams back, each loop closing on failure the end that
 * the other one reads from.
 */
#include "testing/nv-testserver/udp_relay.h"

#include <thread>
#include <vector>

#include "common/net/udp_socket.h"
#include "common/encoding.h"

namespace nv::testserver {

void ServeUDPTarget(const tunnel::ConnPtr& conn, net::StreamConn& raw, const std::string& dest,
                    const SessionConfig& cfg, const std::function<void(std::string_view)>& log) {
  std::string reply = "OK";
  std::shared_ptr<net::UDPSocket> sock;
  if (cfg.refuse_target) {
    reply = *cfg.refuse_target;
  } else if (auto s = net::UDPSocket::Connect(dest); !s) {
    reply = "dial failed: " + s.error().Message();
  } else {
    sock = *s;
  }
  if (Error e = conn->WriteFrame(AsBytes(reply))) {
    log("send target reply: " + e.Message());
    conn->Close();
    return;
  }
  if (!sock) {
    log("refused target UDP:" + dest + ": " + reply);
    (void)conn->ReadFrame();  // let the client read the refusal before the stream ends
    conn->Close();
    return;
  }
  raw.SetDeadline(kNoDeadline);
  log("udp relay → " + dest);
  std::thread back([&] {
    // A UDP length field has 16 bits, so no datagram is larger than this buffer.
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto n = sock->Read(buf);
      if (!n || conn->WriteFrame(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    conn->Close();
  });
  for (;;) {
    auto p = conn->ReadFrame();
    if (!p || sock->Write(p->span())) break;
  }
  sock->Close();
  // The thread uses this function's locals by reference, so it must end before they go; the socket
  // is closed first to end its read.
  back.join();
  conn->Close();
  log("closed ← UDP:" + dest);
}

}  // namespace nv::testserver
