#include "client/obfs/noise.h"

#include <mutex>
#include <thread>

#include "client/crypto/aead.h"
#include "common/rt/waitable.h"

namespace nv::obfs {

Result<WrapLayout> Noise::Layout(size_t) const {
  WrapLayout l;
  l.head = {0x01, 0};
  l.head_len = 1;
  return l;
}

Result<Located> Noise::Locate(std::span<const uint8_t> data) const {
  if (data.empty()) return Error::New("obfs/noise: frame too short");
  switch (data[0]) {
    case 0x00:
      return Located();
    case 0x01:
      return Located(data.subspan(1));
    default:
      return Errorf("obfs/noise: unknown tag 0x{:02x}", data[0]);
  }
}

Result<std::vector<uint8_t>> Noise::noiseFrame() const {
  auto k = randInt(maxSize());
  if (!k.ok()) return k.error();
  std::vector<uint8_t> f(size_t(*k) + 2);
  f[0] = 0x00;
  if (Error e = crypto::RandRead(std::span(f).subspan(1))) return e;
  return f;
}

namespace {

// Owns the sender thread. The thread holds only the stop event, never this object, so the last
// copy of the stop function can always finish it.
class Sender {
 public:
  explicit Sender(std::shared_ptr<rt::Event> stop) : stop_(std::move(stop)) {}
  ~Sender() { Stop(); }
  void Run(std::thread t) { t_ = std::move(t); }

  void Stop() {
    stop_->Fire();
    std::lock_guard<std::mutex> l(mu_);
    if (!t_.joinable()) return;
    // Stop called from inside send (the connection closing because a noise write failed): the
    // thread ends by itself once send returns.
    if (t_.get_id() == std::this_thread::get_id()) {
      t_.detach();
    } else {
      t_.join();
    }
  }

 private:
  std::shared_ptr<rt::Event> stop_;
  std::mutex mu_;
  std::thread t_;
};

}  // namespace

StopFunc Noise::Start(SendFunc send) const {
  auto stop = std::make_shared<rt::Event>();
  auto sender = std::make_shared<Sender>(stop);
  rt::Clock* c = clock ? clock : &rt::SystemClock();
  const int interval = intervalMs();
  // Copy of the settings: the sender must not depend on this obfuscator staying alive.
  auto self = std::make_shared<Noise>(*this);
  sender->Run(std::thread([self, c, interval, stop, send = std::move(send)] {
    for (;;) {
      auto r = randInt(interval);
      auto wait = std::chrono::milliseconds(interval / 2 + (r.ok() ? *r : 0));
      auto timer = c->NewTimer(wait);
      if (rt::WaitAny({stop.get(), timer.get()}) == 0) {
        timer->Stop();
        return;
      }
      auto frame = self->noiseFrame();
      if (!frame.ok()) continue;  // no noise this time
      if (stop->Fired() || send(*frame)) return;
    }
  }));
  return [sender] { sender->Stop(); };
}

}  // namespace nv::obfs
