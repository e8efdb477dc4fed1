// One multiplexed stream as a StreamConn. Flow control: the peer may send at most our receive
// window; Read grants more once half a window can be given back. Write sends at most the peer's
// window per frame and waits (until the write deadline) while it is zero.
//
// Close sends FIN and at once fails pending and later Reads and Writes of this side with
// ErrClosed (the connection contract); the stream stays registered until the peer's FIN, or is
// reset after StreamCloseTimeout. Data arriving after Close is dropped.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "client/mux/session.h"

namespace nv::mux {

class Stream : public net::StreamConn, public std::enable_shared_from_this<Stream> {
 public:
  enum class State { kInit, kSYNSent, kSYNReceived, kEstablished };

  Stream(std::shared_ptr<Session> s, uint32_t id, State st);
  ~Stream() override;

  net::IoResult Read(std::span<uint8_t> buf) override;
  net::IoResult Write(std::span<const uint8_t> buf) override;
  // Adjacent parts (a tunnel frame's header and body) go out as one data frame.
  net::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return session_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return session_->RemoteAddr(); }
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  // A Read waiting here costs no thread where the caller can be called back instead: the thread
  // that hands this stream its input (or its end) calls it.
  bool WaitsForInput() const override { return true; }
  bool ReadPending() override;
  bool ReadableWithin(std::chrono::milliseconds wait) override;
  Error WaitReadable() override;
  bool NotifyReadable(std::function<void()> ready) override;
  // The sink runs on the thread that reads the carrier, under this stream's lock, for a payload
  // that arrives while nothing is buffered; the window it frees is granted as a Read's would be.
  bool NotifyInput(std::function<void()> ready, InputSink sink) override;
  bool OffersInput() const override { return true; }
  size_t FirstWindow() const override { return kInitialStreamWindow; }
  // Grants then follow what the consumer takes: the peer may send at most its room and
  // kInputReserve beyond what this stream holds. The reserve only keeps a stream whose consumer
  // has no room from stalling for good (what arrives is offered at once, and the grant that
  // follows asks the room again); every byte of it a slow consumer's stream keeps for long.
  void LimitInput(std::function<size_t()> room) override;
  static constexpr uint32_t kInputReserve = 4 * 1024;
  // Sends at most what the peer's window allows now, as one frame; 0 bytes while it is shut.
  net::IoResult TryWrite(std::span<const uint8_t> buf) override;
  // A window stops at any byte: a writer hands over a whole tunnel frame and sends the rest on
  // once NotifyWritable reports a grant, instead of a thread waiting for the peer to read.
  bool WritesWithoutWaiting() const override { return true; }
  bool WritableWithin(std::chrono::milliseconds wait) override;
  // ready runs on the thread that reads the grant (or ends the stream); with a write deadline
  // the caller waits itself, so that the deadline is kept.
  bool NotifyWritable(std::function<void()> ready) override;

  uint32_t ID() const { return id_; }
  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  friend class Session;
  // Reader thread side.
  Error ProcessFlags(uint16_t flags);  // session mu_ not held
  Error ReadData(uint32_t n);          // reads n payload bytes from the carrier
  void IncreaseSendWindow(uint32_t inc, uint16_t flags);
  void ForceClose(const Error& why);   // session ended
  // Sends a window update when enough can be granted, or flags are pending.
  Error SendWindowUpdate();
  // The session's outgoing queue has room again: a write parked on it goes on.
  void QueueRoom();
  uint16_t TakeFlags();  // mu_ held
  void StopOpenTimer();  // mu_ held
  void CloseTimeout();
  // Whether a Read (or a Write) waiting for this stream has something to return.
  bool WaitOver(bool write);
  // A Write would not wait: window, or a failure it reports. mu_ held.
  bool RoomOrEndLocked() const {
    return user_closed_ || local_fin_ || reset_ || dead_ || send_window_ > 0;
  }
  // Ends what a write waits for: failures and errors, checked before any window. mu_ held.
  net::IoResult WriteFailLocked(size_t done) const;
  // The pending NotifyWritable callback, taken to be called once mu_ is let go.
  std::function<void()> TakeWritableLocked() { return std::exchange(on_writable_, nullptr); }
  // A Read would not wait: input, its end, a reset, a close, or a passed read deadline. mu_ held.
  bool InputReadyLocked() const;
  // Waits until InputReadyLocked or `until` (kNoDeadline: none); false when until passed first.
  // mu_ held.
  bool AwaitInput(std::unique_lock<std::mutex>& l, Time until);
  // The pending NotifyReadable callback, taken to be called once mu_ is let go.
  std::function<void()> TakeNotifyLocked() {
    sink_ = nullptr;
    return std::exchange(on_input_, nullptr);
  }
  // Reads the carrier on this thread while nobody else does, until the wait is over (or until
  // passed); mu_ is held on entry and on return, let go in between.
  void LeadUnlocked(std::unique_lock<std::mutex>& l, bool write, Time until = kNoDeadline);
  // After a change that ends a wait: a thread of this stream holding the reader role may be
  // blocked in a carrier read.
  void KickIfLeading(bool leading) {
    if (leading) session_->KickReader();
  }

  const std::shared_ptr<Session> session_;
  const uint32_t id_;

  std::mutex mu_;
  // Apart, so that data and window updates for one direction wake no thread waiting on the
  // other: Read waits on read_cv_, Write on write_cv_.
  std::condition_variable read_cv_, write_cv_;
  void NotifyBoth() {
    read_cv_.notify_all();
    write_cv_.notify_all();
  }
  State state_;
  // Received, not yet read: blocks in arrival order, each a payload that came whole or small
  // payloads gathered. Nothing is moved or regrown as data comes and goes, what has been read
  // is freed at once, and an empty queue holds no memory (an idle stream costs nothing here).
  struct Block {
    Block* next = nullptr;
    size_t cap = 0, len = 0;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
    // The block and its bytes in one allocation.
    static Block* New(size_t cap) {
      Block* b = new (::operator new(sizeof(Block) + cap)) Block;
      b->cap = cap;
      return b;
    }
    struct Free {
      void operator()(Block* b) const {
        b->~Block();
        ::operator delete(b);
      }
    };
  };
  using BlockPtr = std::unique_ptr<Block, Block::Free>;
  Block* rx_head_ = nullptr;
  Block* rx_tail_ = nullptr;
  size_t rx_off_ = 0;    // read so far of the head block
  size_t rx_bytes_ = 0;  // not yet read, over all blocks
  void PushLocked(BlockPtr b);
  void PopLocked();
  void ClearLocked();
  void AppendLocked(std::span<const uint8_t> data);
  uint32_t recv_window_ = kInitialStreamWindow;
  uint32_t send_window_ = kInitialStreamWindow;
  bool user_closed_ = false;    // Close was called
  bool local_fin_ = false;      // FIN sent
  bool remote_fin_ = false;     // FIN received
  bool reset_ = false;          // RST received or sent
  bool dead_ = false;           // session ended
  bool open_slot_held_ = false; // our SYN awaits its ACK
  bool removed_ = false;
  int leaders_ = 0;               // this stream's threads taking or holding the reader role
  // A Read or Write waits without a deadline: waking it hands the reader role on.
  bool read_candidate_ = false, write_candidate_ = false;
  Error dead_err_;
  std::function<void()> on_input_;  // NotifyReadable's callback while it waits
  InputSink sink_;                   // NotifyInput's sink, while on_input_ waits
  std::function<void()> on_writable_;  // NotifyWritable's callback while it waits
  std::function<size_t()> room_;       // LimitInput's; dropped on Close
  Time read_deadline_{};
  Time write_deadline_{};
  rt::TimerPtr open_timer_;
  rt::TimerPtr close_timer_;
  std::once_flag close_once_;
  Error close_err_;
};

}  // namespace nv::mux
