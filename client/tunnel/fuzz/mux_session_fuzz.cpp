// libFuzzer target: arbitrary bytes arriving on a multiplexer carrier. The server-role session
// reads them as frames, opening, feeding and closing streams as the bytes say; a task here
// accepts every stream and drains it. Whatever arrives, the session must end cleanly at the end
// of the input: no crash, no hang, no leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/mux/session.h"
#include "client/mux/stream.h"
#include "common/rt/waitable.h"

namespace {

using nv::Error;
using nv::Time;
using nv::net::Addr;
using nv::net::IoResult;

// A carrier that delivers the input in small chunks, then end of stream; writes are dropped.
class InputConn : public nv::net::StreamConn {
 public:
  InputConn(const uint8_t* data, size_t size) : data_(data, data + size) {}
  IoResult Read(std::span<uint8_t> buf) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {0, nv::ErrClosed};
    if (pos_ >= data_.size()) return {0, nv::ErrEOF};
    // Chunk sizes come from the data itself, so frames split at every possible place.
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t(1) + data_[pos_] % 61});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  IoResult Write(std::span<const uint8_t> buf) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {0, nv::ErrClosed};
    return {buf.size(), Error()};
  }
  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    return Error();
  }
  Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  Error SetDeadline(Time) override { return Error(); }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }

 private:
  std::mutex mu_;
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn = std::make_shared<InputConn>(data, size);
  nv::mux::Config cfg;
  auto session = nv::mux::Session::Server(conn, cfg);
  if (!session.ok()) return 0;
  auto s = std::move(session.value());
  for (;;) {
    auto stream = s->AcceptStream();
    if (!stream.ok()) break;
    uint8_t buf[512];
    for (;;) {
      auto r = stream.value()->Read(buf);
      if (r.err) break;
    }
    stream.value()->Close();
  }
  s->Close();
  // The session's reader and keep-alive threads hold it until they have ended; the input is done
  // only then, or the leak check after it would find their work in flight.
  std::weak_ptr<nv::mux::Session> gone = s;
  s.reset();
  while (!gone.expired()) std::this_thread::yield();
  return 0;
}
