// SOCKS mode: a local SOCKS5 proxy whose every client connection gets a tunnel connection of
// its own. Per client: handshake, dial, sign-in, target frame, the server's "OK", the success
// reply, then the stream relay until either side ends. Client connections share only the
// transport, the obfuscator, the token and device-key holders and the byte counters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/clientapp/account/signin.h"
#include "client/clientapp/localproxy/door.h"
#include "client/crypto/cipher.h"
#include "client/obfs/obfs.h"
#include "client/transport/transport.h"
#include "client/tunnel/conn.h"
#include "client/tunnel/relay.h"
#include "common/error.h"
#include "common/net/socket.h"
#include "common/net/stream_conn.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"

namespace nv::clientapp {

using TunnelKey = std::array<uint8_t, 32>;
using ServerHolder = Holder<std::string>;

// Limit for sign-in, target exchange and the success reply of one client.
inline constexpr Duration kSOCKSSetupTimeout = std::chrono::seconds(45);

class TunnelStatus;

// The session state of SOCKS mode, which has no session loop to keep one: a tunnel that opens
// (or a server that answers a target with its refusal) shows the server answers ("connected");
// a dial or a set-up that fails for want of the server shows it does not ("reconnecting") until
// the next tunnel opens. Each start of an outage counts one reconnect and logs "socks: tunnel
// lost — retrying with the next connection" once, the line the application reads; the first
// answer after it logs "socks: tunnel back".
class SOCKSSession {
 public:
  explicit SOCKSSession(std::shared_ptr<TunnelStatus> status) : status_(std::move(status)) {}
  void Opened();
  void Failed();
  // Logs a client connection's failure line. While the tunnel is down, the same line again is
  // only counted: every connection of an outage fails alike, and a line per connection buries
  // the log. The count is said when the outage ends or another failure is logged.
  void LogFailure(const std::string& line);

 private:
  void sayRepeatsLocked();

  std::mutex mu_;  // one transition at a time: concurrent failures log the outage once
  std::shared_ptr<TunnelStatus> status_;
  bool down_ = false;
  std::string lastFailure_;
  int64_t repeats_ = 0;
};

// What a failed set-up says about the server: it answered (it refused the target), it did not
// (the sign-in or the target exchange failed), or nothing (the SOCKS client's own socket failed,
// or the failure came after the server's "OK").
enum class ServerVerdict { answered, silent, unknown };
ServerVerdict setupVerdict(const Error& e);

// What every client connection of the proxy shares.
struct SOCKSShared {
  TunnelKey key{};
  std::shared_ptr<TokenHolder> store;
  std::string networkID;
  transport::TransportPtr tr;
  obfs::ObfuscatorPtr ob;
  std::shared_ptr<DeviceKeyHolder> devKey;
  bool replayProtect = false;
  std::shared_ptr<tunnel::ByteCounters> counters;  // null: nothing is counted
  std::shared_ptr<SOCKSSession> session;           // null: no session state is kept
  // Made once from key and shared by every tunnel (it holds no per-connection state): each
  // idle connection would otherwise keep keyed cipher contexts of its own. Null: one per tunnel.
  std::shared_ptr<const crypto::Cipher> cipher;
};

// Listens on socksAddr and serves every client until the process ends (or ctx is done, which
// only tests use). Returns an error only when listening fails. status (may be null) follows the
// tunnels as SOCKSSession has it.
Error RunSOCKS(const TunnelKey& key, const std::string& socksAddr,
               std::shared_ptr<ServerHolder> serverVal, std::shared_ptr<TokenHolder> store,
               const std::string& networkID, transport::TransportPtr tr, obfs::ObfuscatorPtr ob,
               std::shared_ptr<DeviceKeyHolder> devKey, bool replayProtect,
               std::shared_ptr<tunnel::ByteCounters> counters,
               const rt::ContextPtr& ctx = rt::Background(),
               std::shared_ptr<TunnelStatus> status = nullptr);

// The accept loop of RunSOCKS on a listener already bound: logs the listening line (with
// socksAddr as given) and serves until ctx is done, which closes the listener. The handshake's
// and the set-up's limits run on clock.
void serveSOCKS(std::shared_ptr<net::TcpListener> listener, const std::string& socksAddr,
                std::shared_ptr<ServerHolder> serverVal, std::shared_ptr<const SOCKSShared> shared,
                const rt::ContextPtr& ctx, rt::Clock& clock = rt::SystemClock());

// Serves one client from handshake to close; reports only by log lines.
void handleSocks(net::StreamConnPtr client, const std::string& serverAddr,
                 const SOCKSShared& shared);
// handleSocks after the handshake: dial, set-up, relay, for a client that asked for target.
void openSOCKSTunnel(net::StreamConnPtr client, const std::string& target,
                     const std::string& serverAddr, const SOCKSShared& shared);

// Causes of the set-up error when the server answered the target frame with a refusal: the
// server could not resolve the target's name, or it refused the target otherwise.
extern const Error& ErrTargetUnresolved;
extern const Error& ErrServerRejected;

// The SOCKS reply code for a connection that could not be opened: host unreachable when the
// server could not resolve the target, connection refused when it refused the target, general
// failure for everything else (dial, sign-in, the client's own socket).
uint8_t socksFailureCode(const Error& e);

// Signs raw in, exchanges the target frame and lets client speak at its two steps (Prepare
// first, Accepted once the server said "OK"). On error everything made here is closed (the
// tunnel connection, else raw); answering the door's client is left to the caller.
Result<tunnel::ConnPtr> establishSOCKSTunnel(net::StreamConnPtr raw, TunnelClient& client,
                                             const std::string& target, const SOCKSShared& shared);

// Dials server through shared's transport (a dial error is returned unchanged) and sets the
// tunnel up for target; stage says which of the two failed. watchSignIn: a sign-in that gets no
// answer asks whether the server speaks HTTP instead (SignInWatch).
Result<tunnel::ConnPtr> setUpTunnel(const std::string& server, const std::string& target,
                                    const SOCKSShared& shared, TunnelClient& client,
                                    SetupStage& stage, bool watchSignIn);

// Go's %T of the values the listening line names ("*transport.TCP", "obfs.None", ...): the
// application reads that line, so its form stays as it is (padding and jitter share a type).
std::string obfsTypeName(const obfs::Obfuscator* ob);

}  // namespace nv::clientapp
