// Route-change signals: the kernel's routing notices (on Linux an rtnetlink socket subscribed to
// route, address and link changes) turned into a calm stream of empty signals, one per burst,
// for the TUN session loop to retry at once when the network changes.
//
// Two tasks per call of Changes: the reader (socket -> raw items, one per read that held an
// interesting message) and the merger (raw items -> signals, `settle` after the last item and
// at least `minInterval` apart). Queues have capacity 1 and are offered without waiting, so a
// slow consumer sees at most one pending signal and no task ever blocks on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/error.h"
#include "common/rt/chan.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"

namespace nv::netwatch {

using namespace std::chrono_literals;

// A change notice; carries no data.
struct Signal {};
using Queue = rt::Chan<Signal>;
using QueuePtr = std::shared_ptr<Queue>;

// Quiet time after the last routing message before a signal goes out.
inline constexpr Duration settle = 300ms;
// Least time between two signals.
inline constexpr Duration minInterval = 2s;
// One read of the route socket.
inline constexpr size_t readBufferSize = 8192;

// Opens the route socket; its descriptor belongs to the caller.
using Opener = std::function<Result<int>()>;

// One signal per burst of routing-table, interface-address or link changes (capacity 1) until
// quit is done, when the queue closes. When the route socket cannot be opened the queue never
// delivers anything (and still closes at quit). The socket is opened in the caller's network
// namespace before this returns.
QueuePtr Changes(const rt::ContextPtr& quit);
// Changes with the socket opener and the merger's clock passed in. `clock` must outlive quit.
QueuePtr Changes(const rt::ContextPtr& quit, const Opener& open, rt::Clock& clock);

// An rtnetlink socket (NETLINK_ROUTE) joined to the IPv4/IPv6 route, IPv4/IPv6 address and link
// groups; "route socket: %w" on failure.
Result<int> openWatchSocket();

// Opens the socket with `open` and starts the reader: one item per read that held an
// interesting message, the queue closed when the reader ends (after quit, or on a read error).
Result<QueuePtr> rawEvents(const rt::ContextPtr& quit, const Opener& open = openWatchSocket);

// Reads `socket` until quit is done or a read fails, putting an item into `queue` for every read
// in which `emit` finds an interesting message. Closes the socket and the queue on the way out.
// A quit ends a wait for traffic at once.
using Emitter = std::function<bool(std::span<const uint8_t>, Queue&)>;
void readLoop(int socket, const rt::ContextPtr& quit, const QueuePtr& queue, const Emitter& emit);

// Walks one read of the route socket as netlink messages; the first route, address or link
// change puts one item into `queue` (unless one is already waiting) and ends the walk. Returns
// whether such a message was found. Only messages from the kernel reach it (the reader drops
// the rest). Malformed input stops the walk: a header that does not fit, a length below the
// header's size or one running past the bytes read.
bool emitRouteMessages(std::span<const uint8_t> buffer, Queue& queue);

// The merging step, run on the caller's task until quit is done or `in` is closed; then `out`
// is closed. Every item restarts the quiet period of `settleFor`; when it ends a signal goes into
// `out` (unless one is already waiting there) provided the last one went out at least
// `minGap` ago, otherwise the signal waits for the rest of that gap.
void debounce(const QueuePtr& in, const QueuePtr& out, const rt::ContextPtr& quit,
              Duration settleFor, Duration minGap, rt::Clock& clock);

}  // namespace nv::netwatch
