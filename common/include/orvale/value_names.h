// Names written once for an enumeration whose values are numbered 0, 1, 2, ... in declared order.
// Beside the enumeration, in its namespace, one function gives the names in number order:
//     constexpr std::array<std::string_view, 2> value_names(TriggerMode) { return {"Off", "On"}; }
// Printed forms, readers and writers then take the names from there, so that a value added to the
// enumeration and its list cannot be spelt differently in one of them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvale {

// The names of E's values in number order (found through argument-dependent lookup).
template <class E>
constexpr auto names_of() {
    return value_names(E{});
}

// The name of `value`; "?" for a number outside the enumeration, which this program never makes.
template <class E>
constexpr std::string_view name_of(E value) {
    constexpr auto names = names_of<E>();
    const auto index = static_cast<std::size_t>(value);
    return index < names.size() ? names[index] : std::string_view("?");
}

// The value named `name`, compared byte for byte; nothing for any other text.
template <class E>
constexpr std::optional<E> value_named(std::string_view name) {
    constexpr auto names = names_of<E>();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace orvale
