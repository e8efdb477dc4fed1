// The route-change watcher (client/netwatch) as the client runtime holds it.
#pragma once

#include <functional>
#include <memory>

#include "client/hostnet/hostnet.h"
#include "client/netwatch/netwatch.h"

namespace nv::clientapp {

// hostnet::Netwatch over a netwatch signal source. Each call of Changes starts one forwarding
// task that offers every signal to the returned queue without waiting (capacity 1, so unread
// signals merge) and closes that queue when the source closes.
class NetwatchAdapter : public hostnet::Netwatch {
 public:
  using Source = std::function<netwatch::QueuePtr(const rt::ContextPtr& quit)>;
  // The real watcher unless a source is given.
  explicit NetwatchAdapter(Source source = nullptr);
  std::shared_ptr<rt::Chan<hostnet::Signal>> Changes(const rt::ContextPtr& ctx) override;

 private:
  Source source_;
};

// The process's watcher over the real route socket.
hostnet::Netwatch& NetwatchHostNet();

}  // namespace nv::clientapp
