// The server side of the QUIC transport, for the test server and tests: one UDP socket and one
// loop thread for all its connections. It issues session tickets, accepts or refuses 0-RTT,
// sends NEW_TOKEN after each handshake, and counts what tests need to see (0-RTT bytes,
// handshakes, valid address tokens).
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "client/transport/quic_conn.h"
#include "client/transport/quic_tls.h"
#include "common/rt/chan.h"

namespace nv::transport::quic {

struct ServerConfig {
  ServerTLSConfig tls;
  bool send_new_token = true;
  // Key of the stateless reset tokens. A server started again with the same secret resets the
  // connections of its former life when their packets come; empty: a random one.
  std::string reset_secret;
  // Streams a client may have open at once on one connection (0: it may open none).
  uint64_t max_streams = 100;
  // Test fault: a connection falls silent for good (nothing read, nothing sent) once the
  // server has sent it this many bytes; 0: never.
  uint64_t silent_after_bytes = 0;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Listen(const std::string& address, ServerConfig cfg);
  ~Server();
  // The next stream a client opened, on any connection; ErrClosed after Close.
  Result<net::StreamConnPtr> Accept();
  Error Close();
  net::Addr Addr() const { return addr_; }
  // Ends every connection (CONNECTION_CLOSE, code 0); the socket stays open.
  void CloseConnections();

  std::atomic<size_t> early_bytes{0};   // stream bytes that arrived as 0-RTT
  std::atomic<size_t> connections{0};  // connections accepted
  std::atomic<size_t> valid_tokens{0};  // Initial packets carrying one of our tokens
  std::atomic<size_t> resets{0};  // stateless resets sent

 private:
  struct Peer;
  Server() = default;
  void Loop();
  void Wake();
  // Routes one datagram: a known connection's, or an Initial that starts one. Packets of one
  // connection gather in batch until the next datagram of another (see FlushBatch).
  void Receive(std::span<const uint8_t> pkt, const sockaddr_storage& from, socklen_t fromlen);
  void FlushBatch();
  // Answers a short-header packet of a connection this server does not know.
  void SendReset(std::span<const uint8_t> pkt, std::string_view dcid, const sockaddr_storage& to,
                 socklen_t tolen);
  void ResetToken(const ngtcp2_cid& cid, uint8_t* token) const;

  // The loop's wake-up event. Streams the application still holds wake it after the server is
  // gone (closing one queues a FIN), so they share it rather than point at the server.
  struct Waker {
    int fd = -1;
    std::atomic<bool> woken{false};
    ~Waker();
    void Wake();
  };
  int fd_ = -1;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  sockaddr_storage local_{};
  socklen_t llen_ = 0;
  net::Addr addr_;
  ServerConfig cfg_;
  std::shared_ptr<ServerTLS> tls_;
  uint8_t token_secret_[32];
  std::string reset_secret_;
  std::atomic<bool> stop_{false}, close_conns_{false};
  std::thread loop_;
  std::mutex mu_;  // guards peers_ and cids_ (the loop and CID callbacks)
  std::vector<std::shared_ptr<Peer>> peers_;
  std::map<std::string, std::shared_ptr<Peer>> cids_;
  rt::Chan<net::StreamConnPtr> accepted_{1024};
  // Loop only: consecutive datagrams for one connection, handed over under one lock.
  std::shared_ptr<Peer> batch_peer_;
  sockaddr_storage batch_from_{};
  socklen_t batch_fromlen_ = 0;
  std::vector<std::span<const uint8_t>> batch_;
  // Loop only: the connection the last datagram's destination CID was found to belong to.
  // The packets of a coalesced burst share that CID, so the map and mu_ are consulted once
  // per burst rather than per packet. Forgotten after each receive pass, before ended
  // connections leave the map.
  std::string seen_dcid_;
  std::shared_ptr<Peer> seen_peer_;
};

}  // namespace nv::transport::quic
