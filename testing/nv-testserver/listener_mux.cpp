/*
 * Merges the streams of many multiplexed carriers into one sequence of connections. One thread
 * accepts carriers, and a detached thread for each runs the inner handshake and a mux session,
 * then sends its streams through streams_ to the caller of Accept. mu_ guards closed_, running_
 * and sessions_, which let Close and the destructor stop those threads.
 */
#include "testing/nv-testserver/listener_mux.h"

#include <mutex>
#include <set>
#include <thread>

#include "client/mux/session.h"
#include "client/mux/stream.h"
#include "common/rt/chan.h"

namespace nv::testserver {
namespace {

class MuxListener : public Listener {
 public:
  explicit MuxListener(std::unique_ptr<Listener> inner) : inner_(std::move(inner)) {
    acceptor_ = std::thread([this] { AcceptCarriers(); });
  }
  ~MuxListener() override {
    Close();
    // Joined first, so no carrier can be added while the wait for running_ to reach 0 goes on; the
    // detached threads use the members until then.
    acceptor_.join();
    std::unique_lock<std::mutex> l(mu_);
    idle_.wait(l, [&] { return running_ == 0; });
  }

  Result<net::StreamConnPtr> Accept() override {
    auto s = streams_.Recv();
    if (!s) return ErrClosed;
    return *s;
  }
  Error Close() override {
    std::set<std::shared_ptr<mux::Session>> sessions;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Set before inner_ is closed, so the acceptor finds it true when its Accept fails and ends.
      // The sessions are closed without mu_, which Serve needs to remove its own.
      closed_ = true;
      sessions.swap(sessions_);
    }
    streams_.Close();
    Error e = inner_->Close();
    for (auto& s : sessions) s->Close();
    return e;
  }
  std::string Kind() const override { return "mux+" + inner_->Kind(); }
  net::Addr Addr() const override { return inner_->Addr(); }

 private:
  void AcceptCarriers() {
    for (;;) {
      auto raw = inner_->Accept();
      if (!raw.ok()) {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) return;
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) {
        (*raw)->Close();
        return;
      }
      // Counted before the thread starts; counting inside it would let the destructor see 0 with a
      // thread still on its way.
      running_++;
      std::thread([this, raw = *raw] { Serve(raw); }).detach();
    }
  }

  // One carrier: the inner transport's set-up, then its session's streams until it ends.
  void Serve(net::StreamConnPtr raw) {
    auto conn = inner_->Handshake(raw);
    std::shared_ptr<mux::Session> s;
    if (conn.ok()) {
      auto sr = mux::Session::Server(*conn, mux::Config{});
      if (sr.ok()) s = *sr;
    }
    if (s) {
      bool keep;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Close may have run during the handshake and missed this session, so Serve then closes it
        // itself.
        keep = !closed_;
        if (keep) sessions_.insert(s);
      }
      if (!keep) s->Close();
      while (keep) {
        auto st = s->AcceptStream();
        if (!st.ok()) break;
        if (!streams_.Send(net::StreamConnPtr(*st))) break;
      }
      std::lock_guard<std::mutex> l(mu_);
      sessions_.erase(s);
    }
    std::lock_guard<std::mutex> l(mu_);
    running_--;
    // Notified with mu_ held, so the destructor cannot go on and destroy idle_ before this call is
    // done.
    idle_.notify_all();
  }

  std::unique_ptr<Listener> inner_;
  std::thread acceptor_;
  rt::Chan<net::StreamConnPtr> streams_{0};
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int running_ = 0;
  std::set<std::shared_ptr<mux::Session>> sessions_;
};

}  // namespace

std::unique_ptr<Listener> ListenMux(std::unique_ptr<Listener> inner) {
  return std::make_unique<MuxListener>(std::move(inner));
}

}  // namespace nv::testserver
