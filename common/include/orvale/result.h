// A value or an error, in the style of std::expected (C++23), for C++20.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvale {

// Wraps an error so that it converts into any Result with that error type.
template <class E>
struct Unexpected {
    E error;
};

// Decaying E lets an lvalue error be copied and an rvalue moved in, so the result never refers to
// the caller's object.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // Implicit, so a function can simply `return value;`. The constraint rules out Result itself;
    // otherwise copying a non-const Result could pick this template over the copy constructor when
    // T accepts anything.
    template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    // G may differ from E as long as E can be constructed from it, which lets ORVALE_TRY pass an
    // error on to a function with another error type.
    template <class G>
    Result(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(v_);
    }
    // Moves the value out, so move-only types work; the reference points into this Result and must
    // not outlive it.
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & {
        assert(!has_value());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!has_value());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(v_));
    }

private:
    // Reached by index, not by type, so T and E may be the same type: 0 is the value, 1 the error.
    std::variant<T, E> v_;
};

// A variant cannot hold void, so success is stored as the absence of an error.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // Success, so `return {};` ends a function that has nothing to report.
    Result() = default;
    template <class G>
    Result(Unexpected<G>&& u) : error_(std::in_place, std::move(u.error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    // Yields nothing, but gives ORVALE_TRY the same call to make for void results.
    void value() const { assert(has_value()); }

    // Call only after has_value() has returned false: with asserts compiled out, dereferencing the
    // empty optional is undefined.
    E& error() & {
        assert(!has_value());
        return *error_;
    }
    const E& error() const& {
        assert(!has_value());
        return *error_;
    }
    E&& error() && {
        assert(!has_value());
        return std::move(*error_);
    }

private:
    std::optional<E> error_;
};

}  // namespace orvale

// Returns the error of `expr` from the enclosing function, else yields its value.
#define ORVALE_TRY(expr)                                                                       \
    ({                                                                                         \
        auto orvale_try_result_ = (expr);                                                      \
        if (!orvale_try_result_) return ::orvale::fail(std::move(orvale_try_result_).error()); \
        std::move(orvale_try_result_).value();                                                 \
    })
