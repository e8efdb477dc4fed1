// A value or the error that stands in its place, for the asynchronous calls of the
// application: failures are values, so a coroutine's caller cannot miss one.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

template <class T, class E>
class Outcome {
 public:
  // For waiting helpers that make the slot first; holds a default value.
  Outcome() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Outcome(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // Anything an error can be made from (an error case of a wider error type).
  template <class U,
            std::enable_if_t<std::is_constructible_v<E, U&&> && !std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, E> &&
                                 !std::is_same_v<std::decay_t<U>, Outcome>,
                             int> = 0>
  Outcome(U&& error) : v_(std::in_place_index<1>, E(std::forward<U>(error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};
