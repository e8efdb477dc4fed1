#include "client/clientapp/tunmode/netwatch_hostnet.h"

#include <thread>

#include "common/rt/thread_name.h"

namespace nv::clientapp {

NetwatchAdapter::NetwatchAdapter(Source source) : source_(std::move(source)) {
  if (!source_) source_ = [](const rt::ContextPtr& quit) { return netwatch::Changes(quit); };
}

std::shared_ptr<rt::Chan<hostnet::Signal>> NetwatchAdapter::Changes(const rt::ContextPtr& ctx) {
  auto out = std::make_shared<rt::Chan<hostnet::Signal>>(1);
  // Opened on the caller's thread, so the socket watches the caller's network namespace.
  auto in = source_(ctx);
  std::thread([in, out] {
    rt::NameThisThread("nv-netwatch");
    while (in->Recv()) out->TrySend(hostnet::Signal{});
    out->Close();
  }).detach();
  return out;
}

hostnet::Netwatch& NetwatchHostNet() {
  static NetwatchAdapter* w = new NetwatchAdapter();  // used by tasks that outlive exit
  return *w;
}

}  // namespace nv::clientapp
