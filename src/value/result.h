#pragma once
// Result<T, E>: a value or an error, returned by every operation that can fail.
// Errors are plain values (usually a message text); no C++ exception crosses a
// subsystem boundary.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qx {

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}
inline Err<std::string> err(const char* e) { return Err<std::string>{std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
struct Unit {};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : failed_(true), error_(std::move(e.error)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  bool failed_ = false;
  E error_{};
};

}  // namespace qx

// QX_TRY(var, expr): evaluates a Result, returns its error from the enclosing
// function when it failed, else moves the value into a new variable `var`.
#define QX_CONCAT_INNER(a, b) a##b
#define QX_CONCAT(a, b) QX_CONCAT_INNER(a, b)
#define QX_TRY(var, expr)                                              \
  auto QX_CONCAT(qx_try_, __LINE__) = (expr);                          \
  if (!QX_CONCAT(qx_try_, __LINE__).ok())                              \
    return ::qx::err(std::move(QX_CONCAT(qx_try_, __LINE__)).error()); \
  auto var = std::move(QX_CONCAT(qx_try_, __LINE__)).value()
// QX_TRY_VOID(expr): the same for a Result<void, E>.
#define QX_TRY_VOID(expr)                                              \
  do {                                                                 \
    auto qx_try_void_ = (expr);                                        \
    if (!qx_try_void_.ok()) return ::qx::err(std::move(qx_try_void_).error()); \
  } while (0)
