// Obfuscators change the size and timing pattern of tunnel frames. Wrap turns one payload into
// the bytes that are sealed; Unwrap turns opened bytes back into the payload. One obfuscator
// value is shared by every connection of the program and by the reader and writers of each, so
// implementations keep no per-connection state and are safe to call from any thread.
//
// Besides the allocating Wrap/Unwrap, every obfuscator describes its wrapped form as
// head | payload | random padding (Layout) and finds the payload inside wrapped bytes without
// copying (Locate); the tunnel connection uses these to seal straight from the caller's buffer
// and to hand back payloads where they were decrypted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/rt/clock.h"

namespace nv::obfs {

// How one payload of n bytes is wrapped: `head` bytes, the payload, then `pad` random bytes.
struct WrapLayout {
  std::array<uint8_t, 2> head{};
  uint8_t head_len = 0;
  size_t pad = 0;
  std::span<const uint8_t> Head() const { return {head.data(), head_len}; }
  size_t Size(size_t n) const { return head_len + n + pad; }
};

// A payload located inside wrapped bytes; nullopt for a frame that carries none (noise).
using Located = std::optional<std::span<const uint8_t>>;
using SendFunc = std::function<Error(std::span<const uint8_t>)>;
using StopFunc = std::function<void()>;

class ActiveObfuscator;

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;

  // A copy of the payload, or nullopt for a frame without one. Errors are the obfuscator's.
  virtual Result<std::optional<std::vector<uint8_t>>> Unwrap(std::span<const uint8_t> data) const;
  // One new buffer of the final size holding the wrapped payload.
  virtual Result<std::vector<uint8_t>> Wrap(std::span<const uint8_t> data) const;

  // Decides how a payload of n bytes is wrapped. May wait (jitter) in the calling thread and
  // draws from the secure random source; a failure of either is returned.
  virtual Result<WrapLayout> Layout(size_t n) const = 0;
  // Where the payload lies inside `data` (a view of it), without copying.
  virtual Result<Located> Locate(std::span<const uint8_t> data) const = 0;

  // Whether Layout may wait (a delay before each frame): a writer that must not wait hands its
  // writes to a thread that may.
  virtual bool DelaysFrames() const { return false; }

  // Non-null for obfuscators that also send frames of their own.
  virtual const ActiveObfuscator* AsActive() const { return nullptr; }
};

class ActiveObfuscator : public Obfuscator {
 public:
  // Starts one background sender that hands already-wrapped frames to `send` until the returned
  // stop function is called or `send` fails. Stop may be called from any thread, also from
  // inside `send`, and more than once; called from elsewhere it returns after the sender ended.
  virtual StopFunc Start(SendFunc send) const = 0;
  const ActiveObfuscator* AsActive() const override { return this; }
};

using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

class None : public Obfuscator {
 public:
  Result<WrapLayout> Layout(size_t) const override { return WrapLayout{}; }
  Result<Located> Locate(std::span<const uint8_t> data) const override { return Located(data); }
};

// "none", "padding", "jitter", "adaptive" or "noise", matched exactly.
Result<ObfuscatorPtr> New(const std::string& name);

struct Detection {
  ObfuscatorPtr obfs;
  std::optional<std::vector<uint8_t>> payload;
};
// The first candidate whose Unwrap accepts data, with what it unwrapped.
Result<Detection> Detect(std::span<const uint8_t> data, const std::vector<ObfuscatorPtr>& candidates);

// Uniform in [0, max) from the secure random source; 0 without drawing when max <= 0.
Result<int> randInt(int max);

}  // namespace nv::obfs
