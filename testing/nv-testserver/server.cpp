#include "testing/nv-testserver/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace nv::testserver {

std::string Server::Serve(std::unique_ptr<Listener> l) {
  std::string line = fmt::format("listening {} {}", l->Kind(), l->Addr().String());
  std::lock_guard<std::mutex> lock(mu_);
  Listener* raw = l.get();
  listeners_.push_back(std::move(l));
  acceptors_.emplace_back([this, raw] { AcceptLoop(raw); });
  return line;
}

void Server::AcceptLoop(Listener* l) {
  // A failing accept (out of descriptors, say) is retried after a growing pause, as Go's
  // servers do, rather than in a busy loop.
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    auto c = l->Accept();
    if (!c.ok()) {
      std::unique_lock<std::mutex> lock(mu_);
      if (closed_) return;
      closing_.wait_for(lock, pause, [this] { return closed_; });
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      (*c)->Close();
      return;
    }
    try {
      std::thread([this, l, raw = *c] { Handle(l, raw); }).detach();
    } catch (const std::system_error&) {
      // No thread for it (the system's task limit): refused, and the server goes on.
      (*c)->Close();
      continue;
    }
    open_.insert(*c);
    ++running_;
  }
}

void Server::Handle(Listener* l, net::StreamConnPtr raw) {
  auto stream = l->Handshake(raw);
  // Runs when the session is over, which for a relayed target is after this thread has gone:
  // an idle relay holds no thread.
  auto ended = [this, raw, stream = stream.ok() ? *stream : nullptr] {
    raw->Close();
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(raw);
    if (stream) open_.erase(stream);
    if (--running_ == 0) idle_.notify_all();
  };
  if (stream.ok()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (*stream != raw) open_.insert(*stream);
    }
    ServeSession(*stream, cfg_, std::move(ended));
    return;
  }
  if (cfg_.log) {
    cfg_.log(fmt::format("session {}: {} handshake: {}", raw->RemoteAddr().String(), l->Kind(),
                         stream.error().Message()));
  }
  ended();
}

void Server::Close() {
  std::vector<std::thread> acceptors;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    closing_.notify_all();
    for (auto& l : listeners_) l->Close();
    for (auto& c : open_) c->Close();
    acceptors.swap(acceptors_);
  }
  for (auto& t : acceptors) t.join();
  // No new session threads start once closed_ is set and the acceptors have ended.
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace nv::testserver
