// The one error pattern every component builds its error type from: a kind (what failed, with
// its payload), an optional owned cause (any other error) and an optional shared call-stack
// record that is captured only when ORVALE_BACKTRACE is set and not "0".
//
// A component declares its kinds as small structs and its error type as
//     struct MyTag {};
//     using Error = orvale::BasicError<MyTag, orvale::Msg, orvale::IoError, MyOwnKind...>;
// Each kind struct has `static constexpr std::string_view name` and, where it differs from the
// defaults (text and description = name, no payload), `std::string text() const`,
// `std::string description() const` and `std::string debug_payload() const`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace orvale {

// A captured call stack; immutable once made and shared between an error and its wrappers.
// Capturing records only the return addresses; the names, files and lines are looked up when the
// text is first asked for, so errors that are never shown cost little.
class Backtrace {
public:
    explicit Backtrace(std::string text) : text_(std::move(text)) {
        std::call_once(resolved_, [] {});
    }
    explicit Backtrace(std::vector<const void*> frames) : frames_(std::move(frames)) {}
    // "stack backtrace:" followed by one line per frame.
    const std::string& text() const;

    // Whether errors capture call stacks. ORVALE_BACKTRACE is read once per process, when the
    // first error is built; an empty value counts as on, absent or "0" as off.
    static bool enabled();
    // A record of the caller's stack when enabled(), else null.
    static std::shared_ptr<const Backtrace> capture_if_enabled();
    // Only for tests: forget the cached switch so the next error reads the environment again.
    static void reset_switch_for_tests();

private:
    std::vector<const void*> frames_;
    mutable std::once_flag resolved_;
    mutable std::string text_;
};

// The dynamic face of every error: what a chained cause, or a report that walks the chain, needs.
class AnyError {
public:
    virtual ~AnyError() = default;
    // The displayed text of the error's kind (the cause is not included).
    virtual std::string to_text() const = 0;
    // The short description of the kind.
    virtual std::string description() const = 0;
    // The printed form: Error(<kind>, State { next_error: ..., backtrace: ... }).
    virtual std::string to_debug_text() const = 0;
    virtual const AnyError* cause() const = 0;
    virtual const Backtrace* backtrace() const = 0;
    virtual std::unique_ptr<AnyError> clone_any() const = 0;
};

// Quotes a text for a printed form: double quotes around it, and a double quote, a backslash
// and control characters escaped with a backslash.
std::string debug_quote(std::string_view text);

// "State { next_error: Some(...)|None, backtrace: Some(...)|None }".
std::string debug_state(const AnyError* next_error, const Backtrace* backtrace);

// Texts of an operating-system error number: "<strerror> (os error N)".
std::string os_error_text(int errnum);

// The chaining state shared by all error types.
struct ErrorState {
    std::unique_ptr<AnyError> next_error;
    std::shared_ptr<const Backtrace> backtrace;

    ErrorState() = default;
    ErrorState(std::unique_ptr<AnyError> next, std::shared_ptr<const Backtrace> bt)
        : next_error(std::move(next)), backtrace(std::move(bt)) {}
    ErrorState(ErrorState&&) noexcept = default;
    ErrorState& operator=(ErrorState&&) noexcept = default;
    ErrorState(const ErrorState& o)
        : next_error(o.next_error ? o.next_error->clone_any() : nullptr), backtrace(o.backtrace) {}
    ErrorState& operator=(const ErrorState& o) {
        if (this != &o) *this = ErrorState(o);
        return *this;
    }
    static ErrorState captured() { return ErrorState(nullptr, Backtrace::capture_if_enabled()); }
};

// ---- Kinds shared by several components -------------------------------------------------

// Free text; displays and describes as the text itself.
struct Msg {
    static constexpr std::string_view name = "Msg";
    std::string text_;
    std::string text() const { return text_; }
    std::string description() const { return text_; }
    std::string debug_payload() const { return debug_quote(text_); }
};

// An operating-system I/O error (errno), with an optional text of its own in place of the
// system's message.
struct IoError {
    static constexpr std::string_view name = "IoError";
    int errnum = 0;
    std::string message;  // empty: the system's text for errnum
    std::string text() const;
    std::string description() const { return text(); }
    std::string debug_payload() const;
    static IoError from_errno(int e) { return IoError{e, {}}; }
    static IoError custom(std::string m) { return IoError{0, std::move(m)}; }
};

// Invalid UTF-8: the length of the valid prefix and, when known, of the bad sequence.
struct Utf8Error {
    static constexpr std::string_view name = "Utf8Error";
    std::size_t valid_up_to = 0;
    std::optional<std::uint8_t> error_len;
    std::string text() const;
    std::string description() const { return text(); }
    std::string debug_payload() const;
};

// A receive on a channel whose senders are all gone.
struct RecvError {
    static constexpr std::string_view name = "RecvError";
    std::string text() const { return "receiving on a closed channel"; }
    std::string description() const { return text(); }
    std::string debug_payload() const { return "RecvError"; }
};

// An integer that did not parse.
struct ParseIntError {
    static constexpr std::string_view name = "ParseIntError";
    enum class Reason : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
    Reason reason = Reason::Empty;
    std::string text() const;
    std::string description() const { return text(); }
    std::string debug_payload() const;
};

// Checks UTF-8; the first failure as a Utf8Error kind, or nothing when valid.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

namespace detail {
template <class K>
concept HasText = requires(const K& k) {
    { k.text() } -> std::convertible_to<std::string>;
};
template <class K>
concept HasDescription = requires(const K& k) {
    { k.description() } -> std::convertible_to<std::string>;
};
template <class K>
concept HasPayload = requires(const K& k) {
    { k.debug_payload() } -> std::convertible_to<std::string>;
};

template <class K>
std::string kind_text(const K& k) {
    if constexpr (HasText<K>)
        return k.text();
    else
        return std::string(K::name);
}
template <class K>
std::string kind_description(const K& k) {
    if constexpr (HasDescription<K>)
        return k.description();
    else
        return std::string(K::name);
}
template <class K>
std::string kind_debug(const K& k) {
    if constexpr (HasPayload<K>) {
        return std::string(K::name) + "(" + k.debug_payload() + ")";
    } else {
        return std::string(K::name);
    }
}
}  // namespace detail

// Text, description and printed form of a kind variant (for kinds that wrap another
// component's kind).
template <class V>
std::string variant_kind_text(const V& v) {
    return std::visit([](const auto& k) { return detail::kind_text(k); }, v);
}
template <class V>
std::string variant_kind_description(const V& v) {
    return std::visit([](const auto& k) { return detail::kind_description(k); }, v);
}
template <class V>
std::string variant_kind_debug(const V& v) {
    return std::visit([](const auto& k) { return detail::kind_debug(k); }, v);
}

// An error of one component. `Tag` keeps the types of different components apart even when
// their kinds are alike.
template <class Tag, class... Kinds>
class BasicError final : public AnyError {
public:
    using Kind = std::variant<Kinds...>;

    // A new error with the kind, no cause, and a call stack captured when enabled.
    template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&>>>
    BasicError(K&& kind) : kind_(std::forward<K>(kind)), state_(ErrorState::captured()) {}
    BasicError(Kind kind, ErrorState state) : kind_(std::move(kind)), state_(std::move(state)) {}

    static BasicError from_kind(Kind kind) { return BasicError(std::move(kind), ErrorState::captured()); }
    static BasicError from_string(std::string text) { return from_kind(Msg{std::move(text)}); }
    static BasicError from_str(std::string_view text) { return from_kind(Msg{std::string(text)}); }
    static BasicError from_errno(int e) { return from_kind(IoError::from_errno(e)); }

    // A Msg error with `context` whose cause is `cause`; it keeps the cause's call stack when the
    // cause has one, else captures one now.
    template <class E>
    static BasicError chain_context(E cause, std::string context) {
        std::shared_ptr<const Backtrace> bt;
        if constexpr (requires { cause.backtrace_shared(); }) bt = cause.backtrace_shared();
        if (!bt) bt = Backtrace::capture_if_enabled();
        return BasicError(Msg{std::move(context)},
                          ErrorState(std::make_unique<E>(std::move(cause)), std::move(bt)));
    }

    // Wraps another component's error as a kind of this one: the wrapped error's kind becomes
    // the payload of `Wrapper`, its cause and call stack move over unchanged.
    template <class Wrapper, class E>
    static BasicError wrap(E&& other) {
        auto state = std::move(other).take_state();
        return BasicError(Kind(Wrapper{std::move(other).take_kind()}), std::move(state));
    }

    const Kind& kind() const { return kind_; }
    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind_);
    }
    template <class K>
    const K* kind_if() const {
        return std::get_if<K>(&kind_);
    }

    std::string to_text() const override {
        return std::visit([](const auto& k) { return detail::kind_text(k); }, kind_);
    }
    std::string description() const override {
        return std::visit([](const auto& k) { return detail::kind_description(k); }, kind_);
    }
    std::string kind_debug_text() const {
        return std::visit([](const auto& k) { return detail::kind_debug(k); }, kind_);
    }
    std::string to_debug_text() const override {
        return "Error(" + kind_debug_text() + ", " +
               debug_state(state_.next_error.get(), state_.backtrace.get()) + ")";
    }
    const AnyError* next_error() const { return state_.next_error.get(); }
    const AnyError* cause() const override { return state_.next_error.get(); }
    const Backtrace* backtrace() const override { return state_.backtrace.get(); }
    std::shared_ptr<const Backtrace> backtrace_shared() const { return state_.backtrace; }
    std::unique_ptr<AnyError> clone_any() const override { return std::make_unique<BasicError>(*this); }

    ErrorState take_state() && { return std::move(state_); }
    Kind take_kind() && { return std::move(kind_); }
    // Replaces the cause (used where an error is built from a kind and then chained).
    BasicError&& with_cause(std::unique_ptr<AnyError> cause) && {
        state_.next_error = std::move(cause);
        return std::move(*this);
    }

private:
    Kind kind_;
    ErrorState state_;
};

// Walks an error chain: the error itself, then each cause.
template <class F>
void for_each_in_chain(const AnyError& e, F&& f) {
    for (const AnyError* p = &e; p; p = p->cause()) f(*p);
}

// The report main() writes: "Error: <text>", one "Caused by: <text>" per cause, and the call
// stack when one was captured; each line ends with a line break.
std::string display_chain(const AnyError& e);

// The error's text followed by the text of each cause, joined by ": ": the one-line form for a
// log record that must name the underlying reason.
std::string text_with_causes(const AnyError& e);

}  // namespace orvale
