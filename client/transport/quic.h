// QUIC transport: each dial is one bidirectional stream of a QUIC connection (ALPN
// "norvane-tunnel") kept per server address and shared by that address's dials. When every
// stream the server grants on the live connections is in use, the next dial opens one more
// connection at once rather than wait for credit (a pool per address, as browsers keep per
// origin). A dead connection is replaced on the next dial; the address's session-ticket cache
// and token store outlive it, so the replacement can send 0-RTT data and skip address
// validation.
//
// Handshake time limit: ngtcp2 has no handshake timeout by default, so a server that never
// answers on UDP would hold a dial until the 90 s idle timeout and keep "quic+tcp" from falling
// back. The handshake is given kQuicHandshakeTimeout (10 s, the total that widespread QUIC
// stacks allow by default) unless HandshakeTimeout says otherwise.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/tlsconf/settings.h"
#include "client/transport/quic_conn.h"
#include "client/transport/quic_tls.h"
#include "client/transport/transport.h"
#include "common/net/fd_conn.h"
#include "common/rt/clock.h"

namespace nv::transport {

inline constexpr Duration kQuicStreamOpenTimeout = std::chrono::seconds(20);
inline constexpr Duration kQuicHandshakeTimeout = std::chrono::seconds(10);

namespace quic {
class ClientConn;
class QStream;
}  // namespace quic

// Connections a server's pool may hold: one is opened beside the others when every stream
// each of them may carry is in use (a server grants a number of streams per connection).
inline constexpr size_t kQuicMaxConnsPerServer = 32;
// A dial that finds the credit spent while streams of ours are closing waits this long for
// their credit before it opens another connection.
inline constexpr Duration kQuicClosingCreditWait = std::chrono::seconds(1);

class QUIC : public Transport, public std::enable_shared_from_this<QUIC> {
 public:
  // Absent: no certificate verification and nothing else set.
  std::optional<tlsconf::Settings> TLSConfig;
  // Asked about the UDP socket of each connection; false fails the dial.
  net::ProtectFn ProtectFn;
  Duration StreamOpenTimeout{0};  // <= 0: 20 s
  Duration HandshakeTimeout{0};   // <= 0: kQuicHandshakeTimeout
  Duration SpareLinger{0};        // <= 0: quic::kSpareLinger (how long an empty spare stays)
  // The clock of DialAsync's stream limit; tests set a fake one. Null means the system clock.
  // Must outlive every dial.
  rt::Clock* clock = nullptr;

  QUIC() = default;
  // Ends every connection (their streams fail) and waits for their threads.
  ~QUIC() override;

  // A stream of a connection of the address's pool. Until the server first answers on it, a
  // stream lost with its connection is carried to another one (quic_redial.h) when the QUIC
  // value is owned by a shared pointer.
  Result<net::StreamConnPtr> Dial(const std::string& address) override;
  // A stream that a connection grants now is handed over on this thread; a new connection's
  // handshake is waited for without a thread (the connection's own runs it), and so is credit
  // the server has yet to grant: the dial parks on the connection, which opens its stream once
  // credit comes, and a timer ends it at the stream limit. One dial per address looks for a
  // connection at a time (the others queue behind it without a thread until it has one or
  // parks). The sign-in that follows parks on the stream's readiness
  // (RedialStream::NotifyReadable). Without a shared owner, as Dial.
  void DialAsync(const std::string& address,
                 std::function<void(Result<net::StreamConnPtr>)> done) override;
  bool DialsWithoutWaiting() const override { return true; }
  Result<std::unique_ptr<Listener>> Listen(const std::string& address) override;
  std::string TypeName() const override { return "*transport.QUIC"; }

  // Tests: the first live connection of an address (null when none), and how many live
  // connections its pool holds.
  std::shared_ptr<quic::QConn> ConnFor(const std::string& address);
  size_t PoolSize(const std::string& address);

 private:
  struct quicSession {
    std::mutex mu;
    // The pool: the first connection stays; the others are spares, opened when every
    // connection's streams were in use and closed by themselves once they carry none.
    std::vector<std::shared_ptr<quic::ClientConn>> conns;
    // Connections that take no new streams (they stopped answering) but may still carry some:
    // closed once those end.
    std::vector<std::shared_ptr<quic::ClientConn>> retired;
    std::shared_ptr<quic::TicketCache> sessionCache;
    std::shared_ptr<quic::TokenStore> tokenStore;
    // DialAsync: whether a dial waits on a worker for a stream now, and the dials that wait
    // for it to end before they look again.
    std::mutex queue_mu;
    bool opening = false;
    std::vector<std::function<void()>> queued;
    // The new connection whose handshake that dial waits for without a thread (under mu).
    std::shared_ptr<quic::ClientConn> handshaking;
    void close();
    void prune();
  };
  std::shared_ptr<quicSession> session(const std::string& address);
  using DialDone = std::function<void(Result<net::StreamConnPtr>)>;
  // A DialAsync that found no stream at once: where it is in openStream's steps.
  struct AsyncOpen;
  // On a worker (it may start a connection, which resolves the address): a stream now, or a
  // new connection whose handshake is waited for without a thread (handshaken goes on from
  // there, on the watch), or a park on a connection for credit (as openStream waits for it).
  void openAsync(const std::shared_ptr<AsyncOpen>& op);
  void handshaken(const std::shared_ptr<AsyncOpen>& op);
  // Waits without a thread for c to grant a stream, until `until`; then goes on (parked).
  void park(const std::shared_ptr<AsyncOpen>& op, const std::shared_ptr<quic::ClientConn>& c,
            Time until);
  void parked(const std::shared_ptr<AsyncOpen>& op, const std::shared_ptr<quic::QConn>& q,
              const std::weak_ptr<quic::ClientConn>& c, Time until,
              Result<std::shared_ptr<quic::QStream>> got);
  rt::Clock& clk() const { return clock ? *clock : rt::SystemClock(); }
  // Whether a dial that finds no stream now opens another connection (entry.mu held): none
  // is there yet, or each one's credit is spent on streams of ours.
  static bool wantsConn(quicSession& entry);
  // On first use, the address's session cache and token store (kept across its connections).
  static void keepCaches(quicSession& entry);
  // The connection with the fewest streams: the likeliest to be granted one first (entry.mu
  // held, the pool not empty).
  static std::shared_ptr<quic::ClientConn> leastBusy(quicSession& entry);
  void adopt(quicSession& entry, const std::shared_ptr<quic::ClientConn>& c);
  Result<std::shared_ptr<quic::ClientConn>> newConn(const std::string& address,
                                                   quicSession& entry);
  Result<std::shared_ptr<quic::QStream>> openStream(const std::string& address);
  // A stream of a usable connection of the pool that grants one now (entry.mu held); null:
  // none. It ends no connection (pruning joins engine threads), so the watch may call it.
  std::shared_ptr<quic::QStream> streamAtOnce(quicSession& entry);
  // The dialled stream as the caller gets it: carried to another connection while unanswered.
  net::StreamConnPtr carried(const std::string& address, std::shared_ptr<quic::QStream> s);
  Duration streamLimit() const;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<quicSession>> sessions_;
};

}  // namespace nv::transport
