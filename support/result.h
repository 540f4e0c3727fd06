// A value or an error, the way every fallible operation in this code base answers, the
// engine's and the host's alike. Nothing throws across module lines; callers test `ok()` and
// take one side. Header-only and free of everything else, so the engine still builds alone (and
// for WebAssembly) while the host shares the same type and macros.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

template <typename E>
struct Err {
  E error;
};
template <typename E>
Err(E) -> Err<E>;

struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  // The value made in place, for a producer that fills it where it will be returned.
  template <typename... Args>
  explicit Result(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<E, U&&>>>
  Result(Err<U> err) : v_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// For operations that give nothing back but can fail.
template <typename E>
using Status = Result<Unit, E>;

}  // namespace support

// Propagates the error of an expression yielding a Result; otherwise yields nothing.
#define PAVLET_TRY(expr)                                                                        \
  do {                                                                                          \
    auto&& pavlet_try_result_ = (expr);                                                         \
    if (!pavlet_try_result_.ok()) return ::support::Err{std::move(pavlet_try_result_).error()}; \
  } while (0)

// Declares `var` from the value of a Result, or returns its error.
#define PAVLET_TRY_ASSIGN(var, expr) \
  PAVLET_TRY_ASSIGN_IMPL_(var, expr, PAVLET_TRY_CAT_(pavlet_r_, __LINE__))
#define PAVLET_TRY_CAT2_(a, b) a##b
#define PAVLET_TRY_CAT_(a, b) PAVLET_TRY_CAT2_(a, b)
#define PAVLET_TRY_ASSIGN_IMPL_(var, expr, tmp)                 \
  auto tmp = (expr);                                            \
  if (!tmp.ok()) return ::support::Err{std::move(tmp).error()}; \
  var = std::move(tmp).value()
