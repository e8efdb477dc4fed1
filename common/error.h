// Errors are values. An nv::Error is either empty (success) or carries a message, a kind and
// an optional cause chain, like Go's wrapped errors: every layer adds a short prefix
// ("read: ...") while tests and callers can still ask Is(ErrEOF) or IsKind(kTimeout) of the
// whole chain.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace nv {

enum class ErrKind {
  kGeneric,
  kTimeout,   // a deadline passed ("i/o timeout"); the operation may be retried
  kClosed,    // use of a closed connection or object
  kEof,       // orderly end of stream
  kCanceled,  // a context was cancelled
  kDeadline,  // a context's deadline passed
};

class Error {
 public:
  Error() = default;  // success

  // A new error with this text and no cause.
  static Error New(std::string msg, ErrKind kind = ErrKind::kGeneric);
  // An error whose whole text is `msg` and whose cause (for Is/IsKind) is `cause`.
  // Use for Go's "%w: extra" shapes where the cause's text is not a suffix.
  static Error WithCause(std::string msg, const Error& cause);
  // "prefix: <cause text>", keeping the cause's chain. Wrap of success is success.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A package-level error value ("tunnel: frame too large") that is never destroyed, so that
  // threads still running while the process exits can use it:
  //   const Error& ErrX = Error::Sentinel("...");
  static const Error& Sentinel(std::string msg, ErrKind kind = ErrKind::kGeneric);
  // errno-based error: "<op>: <strerror>", kind derived from errno (ETIMEDOUT -> timeout ...).
  static Error FromErrno(std::string_view op, int err);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text, as Go's err.Error() would print it. Empty for success.
  const std::string& Message() const;
  // Kind of this error: its own, or else the first non-generic kind along the cause chain.
  ErrKind Kind() const;
  bool IsKind(ErrKind k) const;
  // True when `target` is this error or appears in the cause chain (identity of sentinels).
  bool Is(const Error& target) const;
  // The errno this chain carries, 0 if none.
  int Errno() const;
  // The direct cause, empty when none.
  Error Cause() const;

  bool operator==(const Error& o) const { return rep_ == o.rep_; }

 private:
  struct Rep {
    std::string msg;
    ErrKind kind = ErrKind::kGeneric;
    int err_no = 0;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const Rep> rep_;
};

// Format a new error: nv::Errorf("unknown obfuscator {}", GoQuote(name)).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}
// Wrap with a formatted prefix: nv::Wrapf(err, "send token") -> "send token: <err>".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// Well-known sentinels. Their texts follow Go's so that log readers match them. They are never
// destroyed: background threads (timers, lingering sessions) may still use them while the
// process runs its exit-time destructors.
extern const Error& ErrEOF;               // "EOF"
extern const Error& ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error& ErrClosed;            // "use of closed network connection"
extern const Error& ErrTimeout;           // "i/o timeout"
extern const Error& ErrShortWrite;        // "short write"
extern const Error& ErrCanceled;          // "context canceled"
extern const Error& ErrDeadlineExceeded;  // "context deadline exceeded"

// Result<T>: a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::move(e)) {  // NOLINT(google-explicit-constructor)
    if (!std::get<Error>(v_)) v_ = Error::New("nv::Result built from a success error");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T def) const { return ok() ? value() : std::move(def); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace nv

template <>
struct fmt::formatter<nv::Error> : fmt::formatter<std::string_view> {
  auto format(const nv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>",
                                                    ctx);
  }
};
