// A TCP server on 127.0.0.1 for tests: every accepted connection is served on a thread of its
// own (with no serve function, only kept: a server that never answers). The destructor stops accepting, closes every connection (ending blocked serves) and joins
// every thread. An owner whose serve function uses its other members declares the loop last, so
// the loop is gone before those members are. Header-only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/net/socket.h"

namespace nv::net {

class TestAcceptLoop {
 public:
  using Serve = std::function<void(StreamConnPtr)>;

  explicit TestAcceptLoop(Serve serve) : serve_(std::move(serve)) {
    auto l = TcpListener::Listen("127.0.0.1:0");
    if (!l.ok()) return;
    listener_ = std::move(*l);
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(*c);
        if (serve_) workers_.emplace_back([this, c = StreamConnPtr(*c)] { serve_(c); });
      }
    });
  }
  ~TestAcceptLoop() {
    if (listener_) listener_->Close();
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& c : conns_) c->Close();
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }
  TestAcceptLoop(const TestAcceptLoop&) = delete;
  TestAcceptLoop& operator=(const TestAcceptLoop&) = delete;

  // 0 when the listener could not be opened.
  int Port() const { return listener_ ? listener_->Port() : 0; }
  // The connections accepted so far.
  std::vector<StreamConnPtr> Conns() {
    std::lock_guard<std::mutex> g(mu_);
    return conns_;
  }

 private:
  Serve serve_;
  std::unique_ptr<TcpListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<StreamConnPtr> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace nv::net
