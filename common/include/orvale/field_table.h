// A record's fields described once, as a table of rows (name, member): readers, writers and
// their tests walk the table, so a new field is one row (and its member). The member's type
// chooses how its value is read and written.
#pragma once

#include <string_view>
#include <variant>

namespace orvale {

// One field of `Struct`: its name and a pointer to its member, whose type is one of `Types`.
template <class Struct, class... Types>
struct FieldOf {
    std::string_view name;
    std::variant<Types Struct::*...> member;
};

// Calls `f` with a reference to the member that `field` names in `s`.
template <class Struct, class... Types, class F>
decltype(auto) visit_field(const FieldOf<Struct, Types...>& field, Struct& s, F&& f) {
    return std::visit([&](auto member) -> decltype(auto) { return f(s.*member); }, field.member);
}
template <class Struct, class... Types, class F>
decltype(auto) visit_field(const FieldOf<Struct, Types...>& field, const Struct& s, F&& f) {
    return std::visit([&](auto member) -> decltype(auto) { return f(s.*member); }, field.member);
}

}  // namespace orvale
