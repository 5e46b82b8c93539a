// Result type used by every engine function: a value or an error, never an
// exception across a subsystem boundary.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvane {

// Marks a value as an error, so the Expected constructors can tell the two apart even when T and E
// are the same type: in Expected<std::string, std::string> a bare string is the value and a
// wrapped one the error.
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Expected(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  // Lets `return x;` build T from another type, explicit constructors of T included. T itself is
  // left to the two overloads above and Expected to its copy and move, which this template could
  // otherwise outrank for a non-const lvalue.
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Expected>)
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  // Returns a reference into this object, so the result must be used or moved from before a
  // temporary Expected dies.
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  // Copies the held value; the fallback is converted to T only when an error is held.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// With no value to store, success is the flag ok_; the Unexpected constructors fill err_ and clear
// the flag together. A default-constructed object is a success, which makes `return {};` mean
// success.
template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Expected(Unexpected<G>&& u) : err_(std::move(u.error)), ok_(false) {}  // NOLINT
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Expected(const Unexpected<G>& u) : err_(u.error), ok_(false) {}  // NOLINT

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  void value() const { assert(ok_); }

  E& error() & { assert(!ok_); return *err_; }
  const E& error() const& { assert(!ok_); return *err_; }
  E&& error() && { assert(!ok_); return std::move(*err_); }

 private:
  std::optional<E> err_;
  bool ok_ = true;
};

}  // namespace halvane

// Propagate the error of an Expected-returning expression.
//   HV_TRY(do_something());
//   HV_TRY_ASSIGN(auto x, compute());
#define HV_CONCAT_INNER(a, b) a##b
// The extra level expands the arguments before ## pastes them; without it the name would contain
// the text __LINE__, not the number.
#define HV_CONCAT(a, b) HV_CONCAT_INNER(a, b)
// Evaluates expr once, and auto&& keeps a temporary result alive for the block. The do/while makes
// it a single statement.
#define HV_TRY(expr)                                               \
  do {                                                             \
    auto&& hv_try_result_ = (expr);                                \
    if (!hv_try_result_)                                           \
      return ::halvane::unexpected(std::move(hv_try_result_).error()); \
  } while (0)
// Expands to three statements in the caller's scope, so a variable declared in lhs stays visible
// afterwards; under an if or a loop it needs braces.
#define HV_TRY_ASSIGN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                       \
  if (!tmp) return ::halvane::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
// The line number keeps the temporaries apart, so two uses in one scope must stand on different
// lines.
#define HV_TRY_ASSIGN(lhs, expr) HV_TRY_ASSIGN_IMPL(HV_CONCAT(hv_try_tmp_, __LINE__), lhs, expr)
