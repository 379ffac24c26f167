// Names written once, beside what they name: the values of an enumeration and the alternatives
// of a variant. Printed forms, readers and writers take the names from here, so that a value and
// its name cannot drift apart in one of them.
//
// An enumeration whose values are numbered 0, 1, 2, ... in declared order gets, beside it and in
// its namespace, one function that names each value in a switch without a default:
//     constexpr std::string_view value_name(TriggerMode m) {
//         switch (m) {
//             case TriggerMode::Off: return "Off";
//             case TriggerMode::On: return "On";
//         }
//         return {};  // a number outside the enumeration
//     }
// Each name is keyed by its value, and a value added to the enumeration without a name fails to
// build: a switch over an enumeration that misses one of its values is a warning (-Wswitch, part
// of -Wall), and warnings are errors.
//
// Each alternative of a variant carries its own name:
//     struct Everything { static constexpr std::string_view name = "Everything"; };
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

namespace orvale {

namespace detail {

template <class T>
struct is_variant : std::false_type {};
template <class... Alternatives>
struct is_variant<std::variant<Alternatives...>> : std::true_type {};

template <class... Alternatives>
constexpr std::array<std::string_view, sizeof...(Alternatives)> alternative_names(
    const std::variant<Alternatives...>*) {
    return {Alternatives::name...};
}

// The number of values named from 0 up (found through argument-dependent lookup).
template <class E>
constexpr std::size_t named_value_count() {
    std::size_t count = 0;
    while (!value_name(static_cast<E>(count)).empty()) ++count;
    return count;
}

}  // namespace detail

// An enumeration named by `value_name`, or a variant whose alternatives carry `name`.
template <class T>
concept Named = std::is_enum_v<T> || detail::is_variant<T>::value;

// The names of an enumeration's values in number order, or of a variant's alternatives in
// index order.
template <Named T>
constexpr auto names_of() {
    if constexpr (std::is_enum_v<T>) {
        std::array<std::string_view, detail::named_value_count<T>()> names{};
        for (std::size_t i = 0; i < names.size(); ++i) names[i] = value_name(static_cast<T>(i));
        return names;
    } else {
        return detail::alternative_names(static_cast<const T*>(nullptr));
    }
}

// The name of `value`; "?" for a number outside the enumeration, which this program never makes.
template <class E>
requires std::is_enum_v<E>
constexpr std::string_view name_of(E value) {
    const std::string_view name = value_name(value);
    return name.empty() ? std::string_view("?") : name;
}

// The name of the alternative that `value` holds.
template <class V>
requires detail::is_variant<V>::value constexpr std::string_view name_of(const V& value) {
    constexpr auto names = names_of<V>();
    return value.index() < names.size() ? names[value.index()] : std::string_view("?");
}

// The value named `name`, compared byte for byte; nothing for any other text.
template <class E>
requires std::is_enum_v<E>
constexpr std::optional<E> value_named(std::string_view name) {
    constexpr auto names = names_of<E>();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace orvale
