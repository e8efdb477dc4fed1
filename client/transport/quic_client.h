// One client QUIC connection with its own UDP socket and engine thread (the one thread of the
// connection, whatever number of streams it carries). The socket is closed when the
// connection's life ends, whatever ended it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/tlsconf/settings.h"
#include "client/transport/quic_conn.h"
#include "client/transport/quic_tls.h"
#include "common/net/fd_conn.h"

namespace nv::transport::quic {

// A spare connection (one of a server's pool beyond the first) ends once it has carried no
// stream for this long.
inline constexpr Duration kSpareLinger = std::chrono::seconds(10);

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  ~ClientConn();

  static Result<std::shared_ptr<ClientConn>> Dial(const std::string& address,
                                                  const std::optional<tlsconf::Settings>& tls,
                                                  const net::ProtectFn& protect,
                                                  std::shared_ptr<TicketCache> cache,
                                                  std::shared_ptr<TokenStore> tokens,
                                                  Duration handshakeTimeout);
  // Dial without waiting for the handshake: the connection's thread runs it, conn()'s
  // NotifyReady (or WaitReady) tells when it is over, and Handshaken what it came to.
  static Result<std::shared_ptr<ClientConn>> Start(const std::string& address,
                                                   const std::optional<tlsconf::Settings>& tls,
                                                   const net::ProtectFn& protect,
                                                   std::shared_ptr<TicketCache> cache,
                                                   std::shared_ptr<TokenStore> tokens,
                                                   Duration handshakeTimeout);
  // Once the handshake is over: why the connection is not ready, as Dial tells it (the
  // certificate's verification first), the connection then closed; empty when it is ready.
  Error Handshaken();

  // Wakers that find a wake-up already owed skip the system call; the loop clears the flag
  // before each pass, so what they queued is seen by that pass or the next.
  void Wake();
  // Ends the connection (CONNECTION_CLOSE, code 0, empty reason); the loop closes the socket.
  void Close();
  void Join();

  bool Alive() { return !ended_ && q_->Alive(); }
  // Alive and answering: new streams may go to it.
  bool Usable() { return Alive() && !q_->Unresponsive(); }
  // Marks it a spare: it ends after linger without streams. false: the first again.
  void SetSpare(bool spare, Duration linger = kSpareLinger);
  const std::shared_ptr<QConn>& conn() { return q_; }

 private:
  ClientConn() = default;
  void Loop();

  int fd_ = -1, wake_ = -1;
  sockaddr_storage local_{}, remote_{};
  socklen_t llen_ = 0, rlen_ = 0;
  std::shared_ptr<QConn> q_;
  std::atomic<bool> stop_{false}, ended_{false}, handshake_done_{false}, woken_{false};
  std::atomic<bool> spare_{false};
  std::atomic<int64_t> linger_ns_{0};
  bool early_ = false;
  std::thread thread_;
};

}  // namespace nv::transport::quic
