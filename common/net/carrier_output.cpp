#include "common/net/carrier_output.h"

#include <system_error>
#include <utility>

#include "common/rt/workers.h"

namespace nv::net {

void CarrierOutput::unlock() {
  for (;;) {
    std::function<void()> ready;
    if (poke_.exchange(false)) ready = RoomLocked();
    mu_.unlock();
    if (ready) ready();
    // A report that came after the look above, while the lock was still held, is this
    // thread's to handle; one that comes later finds the lock free.
    if (!poke_.load() || !mu_.try_lock()) return;
  }
}

bool CarrierOutput::WaitRoomLocked(std::weak_ptr<void> owner) {
  if (armed_) return true;
  owner_ = std::move(owner);
  armed_ = carrier_.NotifyWritable([this, owner = owner_] {
    // The owner may have gone without a close (its carrier then goes with it).
    if (auto keep = owner.lock()) OnRoom();
  });
  return armed_;
}

bool CarrierOutput::NotifyWritableLocked(std::weak_ptr<void> owner, bool pending,
                                         std::function<void()> ready) {
  if (!pending && !armed_) return carrier_.NotifyWritable(std::move(ready));
  if (!WaitRoomLocked(std::move(owner))) return false;
  ready_ = std::move(ready);
  return true;
}

void CarrierOutput::OnRoom() {
  poke_.store(true);
  if (mu_.try_lock()) unlock();
}

bool CarrierOutput::SendBeforeClose(bool may_wait, const std::function<bool(bool wait)>& send,
                                    std::function<void()> close_carrier,
                                    std::shared_ptr<void> keep) {
  if (may_wait) {
    std::lock_guard<CarrierOutput> l(*this);
    send(true);
    return false;
  }
  if (try_lock()) {
    const bool left = send(false);
    unlock();
    if (!left) return false;
  }
  return keep && FinishOnWorker([this, send, close = std::move(close_carrier), keep] {
           {
             std::lock_guard<CarrierOutput> l(*this);
             send(true);
           }
           close();
         });
}

bool FinishOnWorker(std::function<void()> rest) {
  try {
    rt::Go(std::move(rest));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::function<void()> CarrierOutput::RoomLocked() {
  armed_ = false;
  // Still full: wait on. Sent, failed or closed, or the carrier cannot be watched again (a write
  // deadline set meanwhile): the waiter's next TryWrite tells which.
  if (send_() && WaitRoomLocked(owner_)) return nullptr;
  owner_.reset();
  return std::exchange(ready_, nullptr);
}

}  // namespace nv::net
