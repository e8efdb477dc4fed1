#include "client/obfs/noise.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "client/crypto/aead.h"
#include "common/rt/clock.h"
#include "common/rt/workers.h"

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

// Sends noise between waits on the clock. A wait holds no thread: the clock's timer hands each
// frame to a worker of the pool, which holds it only while the frame is written. The timer
// holds the sender weakly, so the last copy of the stop function can always finish it.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  Sender(std::shared_ptr<const Noise> noise, rt::Clock& clock, SendFunc send)
      : noise_(std::move(noise)), clock_(clock), send_(std::move(send)) {}
  ~Sender() { Stop(); }

  void Arm() {
    auto r = randInt(noise_->intervalMs());
    const auto wait = std::chrono::milliseconds(noise_->intervalMs() / 2 + (r.ok() ? *r : 0));
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    timer_ = clock_.AfterFunc(wait, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      try {
        rt::Go([self] { self->SendOne(); });
      } catch (const std::system_error&) {
        self->Arm();  // no worker now: this frame is skipped, not the ones after it
      }
    });
  }

  // Returns once no frame is being written, unless called from inside send (the connection
  // closing because a noise write failed): that write then ends the sender on its way out.
  void Stop() {
    rt::TimerPtr timer;
    {
      std::unique_lock<std::mutex> l(mu_);
      stopped_ = true;
      timer = std::move(timer_);
      if (sending_ && sender_ != std::this_thread::get_id()) {
        idle_.wait(l, [this] { return !sending_; });
      }
    }
    if (timer) timer->Stop();
  }

 private:
  void SendOne() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopped_) return;
      sending_ = true;
      sender_ = std::this_thread::get_id();
    }
    auto frame = noise_->noiseFrame();
    const bool failed = frame.ok() && send_(*frame);
    {
      std::lock_guard<std::mutex> l(mu_);
      sending_ = false;
    }
    idle_.notify_all();
    if (!failed) Arm();
  }

  const std::shared_ptr<const Noise> noise_;
  rt::Clock& clock_;
  const SendFunc send_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool stopped_ = false;
  bool sending_ = false;
  std::thread::id sender_;
  rt::TimerPtr timer_;
};

}  // namespace

StopFunc Noise::Start(SendFunc send) const {
  // Copy of the settings: the sender must not depend on this obfuscator staying alive.
  auto sender = std::make_shared<Sender>(std::make_shared<const Noise>(*this),
                                         clock ? *clock : rt::SystemClock(), std::move(send));
  sender->Arm();
  return [sender] { sender->Stop(); };
}

}  // namespace nv::obfs
