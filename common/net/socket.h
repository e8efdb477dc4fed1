// TCP sockets as StreamConns: dial, listen, and connected pairs for tests and benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/net/fd_conn.h"
#include "common/rt/context.h"

namespace nv::net {

// Go's net.SplitHostPort / JoinHostPort: "[::1]:80" <-> ("::1", "80").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);
// True when s is a literal IPv4 or IPv6 address (no brackets, optional %zone for IPv6).
bool IsIPLiteral(std::string_view s);

struct DialOptions {
  // Called with the socket before connect (socket options, protection); an error aborts.
  std::function<Error(int fd)> control;
  // Source address to bind (empty: any), and interface to bind to (SO_BINDTODEVICE).
  std::string local_ip;
  std::string bind_device;
  // TCP keepalive: idle time before the first probe and between probes (zero: the defaults of
  // SetKeepAlive).
  Duration keepalive_period = Duration::zero();
};

// Connects to "host:port". Names go through the system resolver and every address is tried in
// order. Gives up when ctx is done (ctx may carry a deadline).
Result<std::shared_ptr<FdConn>> DialTCP(const std::string& address, const rt::ContextPtr& ctx,
                                        const DialOptions& opts = {});
Result<std::shared_ptr<FdConn>> DialTCPTimeout(const std::string& address, Duration timeout,
                                               const DialOptions& opts = {});

// What the connections a listener accepts are for.
enum class ListenFor {
  kAny,
  // Local clients whose connections a relay carries (the local proxies): the options the relay
  // gives each local socket, the unsent limit (kLocalUnsentLimit) and the cut on exit
  // (CutIfLeftOpen), are set on the listener before it listens, so that every connection comes
  // with them and knows it (a call fewer each at the relay's start). Any close but a reset still
  // ends such a connection cleanly: Close, CloseWrite and a lingering close turn the cut off
  // first, and so does the refusal at the descriptor limit.
  kRelays,
};

class TcpListener {
 public:
  // Listens on "host:port" ("127.0.0.1:0" picks a free port).
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& address,
                                                     ListenFor what = ListenFor::kAny);
  ~TcpListener();
  // Blocks until a connection arrives; fails with ErrClosed after Close (from any thread).
  Result<std::shared_ptr<FdConn>> Accept();
  // Accept without waiting: null when no connection is pending.
  Result<std::shared_ptr<FdConn>> TryAccept();
  // The listening socket, for a watch of its readiness (TryAccept takes what it reports).
  int Fd() const { return fd_; }
  Error Close();
  Addr LocalAddr() const { return local_; }
  int Port() const;
  // Whether Accept can refuse a connection when the process is out of descriptors (it then
  // fails with that error after closing the connection, and waits by itself when none is
  // pending).
  bool CanRefuse() const { return spare_ >= 0; }

 private:
  TcpListener() = default;
  int fd_ = -1;
  int wake_ = -1;  // eventfd signalled by Close
  // Held back for the moment the process has no descriptor left: closed in a child's copy of
  // the descriptor table, which makes room there to take the waiting connections and close them
  // at once (the clients see a refusal instead of waiting in the queue until a descriptor frees
  // up). Closed here only when no child can be had, then opened again.
  int spare_ = -1;
  std::mutex mu_;
  bool closed_ = false;
  bool for_relays_ = false;  // ListenFor::kRelays took: accepted sockets have the relay's options
  Addr local_;
};

// Raises the soft limit on open descriptors to the hard limit, as the runtime the client was
// first written for does at start: every proxied connection holds several descriptors, and the
// usual soft limit of 1024 runs out long before the machine does. Failures change nothing.
void RaiseOpenFileLimit();

// How long a listener pauses after a failed accept: doubling from the first to the last value,
// starting over after the next success.
inline constexpr Duration kAcceptRetryMin = std::chrono::milliseconds(5);
inline constexpr Duration kAcceptRetryMax = std::chrono::seconds(1);

// Accepts on l until it is closed or ctx is done, handing each connection to serve on this
// thread (serve starts a task of its own when it blocks). A failed accept (out of descriptors,
// say) goes to on_error and is retried after a pause: the failure is usually passing, and
// giving up would leave a port that no longer answers while the rest of the program looks
// healthy; retrying at once would spin, since the pending connection keeps the listener ready.
// A connection refused for want of descriptors needs no pause (it is gone from the queue), and
// of a burst of those only the first reaches on_error (ShortageLog, one per loop). A connection
// that serve cannot take for want of a thread (std::system_error) is reset, and told the same way.
void AcceptLoop(TcpListener& l, const rt::ContextPtr& ctx,
                const std::function<void(std::shared_ptr<FdConn>)>& serve,
                const std::function<void(const Error&)>& on_error);

// AcceptLoop without a thread of its own waiting for connections: the listener is watched on the
// process-wide watch, which takes each burst (accept until none is pending, kAcceptTurn at most
// a turn) and hands each connection to serve on the watch's thread, so serve must not wait. The
// calling thread only waits for ctx, and for a failed accept, which it tells and pauses after as
// AcceptLoop does before the watch takes the listener up again. Without a watch it is AcceptLoop.
void AcceptOnWatch(TcpListener& l, const rt::ContextPtr& ctx,
                   const std::function<void(std::shared_ptr<FdConn>)>& serve,
                   const std::function<void(const Error&)>& on_error);
inline constexpr int kAcceptTurn = 64;

// Out of descriptors (EMFILE or ENFILE) somewhere along err's chain.
bool OutOfDescriptors(const Error& err);
// A shortage of this host's own (descriptors, memory, socket buffers) somewhere along err's
// chain: it says nothing about the peer.
bool LocalShortage(const Error& err);

// Of a burst of failures for want of descriptors or memory, only the first is worth a log line.
// A burst lasts while such failures keep coming less than kShortageQuiet apart, so thousands of
// refusals at once make one line however many connections get through between them; one that
// goes on is told again once a minute. Each place that logs such failures keeps its own.
class ShortageLog {
 public:
  static constexpr std::chrono::seconds kShortageQuiet{2};
  // Whether err is worth a log line: every error that is not a LocalShortage is.
  bool Tell(const Error& err);
  // The same for a failure the caller knows to be a shortage of some other kind (threads).
  bool TellShortage();

 private:
  std::mutex mu_;
  bool in_ = false;
  std::chrono::steady_clock::time_point told_, last_;
};

// A connected pair over loopback TCP (real kernel buffers, like the tunnel's links).
Result<std::pair<std::shared_ptr<FdConn>, std::shared_ptr<FdConn>>> TcpPair();
// A connected AF_UNIX stream pair.
Result<std::pair<std::shared_ptr<FdConn>, std::shared_ptr<FdConn>>> SocketPair();

}  // namespace nv::net
