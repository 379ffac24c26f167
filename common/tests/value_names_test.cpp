/*
 * Checks names_of, name_of and value_named, once for an enum and once for a variant. The enum
 * supplies its names through the value_name function in its own namespace, the variant through the
 * static name of each alternative.
 */
#include "orvale/value_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <variant>

namespace fruit {

enum class Fruit : std::uint8_t { Apple, Pear, Plum };
constexpr std::string_view value_name(Fruit f) {
    switch (f) {
        case Fruit::Apple:
            return "Apple";
        case Fruit::Pear:
            return "Pear";
        case Fruit::Plum:
            return "Plum";
    }
    // The empty name marks a number without an enumerator; names_of stops counting there, at 3 for
    // this enum.
    return {};
}

struct Whole {
    static constexpr std::string_view name = "Whole";
};
struct Slices {
    static constexpr std::string_view name = "Slices";
    int count = 0;
};
using Serving = std::variant<Whole, Slices>;

}  // namespace fruit

namespace orvale {
namespace {

using fruit::Fruit;

TEST(ValueNames, EveryValueNamedFromZeroUpAndNothingBeyond) {
    constexpr auto names = names_of<Fruit>();
    static_assert(names.size() == 3, "the count stops at the first number without a name");
    struct Case {
        Fruit value;
        std::string_view name;
    };
    for (const Case& c :
         {Case{Fruit::Apple, "Apple"}, Case{Fruit::Pear, "Pear"}, Case{Fruit::Plum, "Plum"}}) {
        EXPECT_EQ(names[static_cast<std::size_t>(c.value)], c.name);
        EXPECT_EQ(name_of(c.value), c.name);
        EXPECT_EQ(value_named<Fruit>(c.name), c.value) << c.name;
    }
    // 3 is one past Plum; the cast is well defined because the enum has a fixed underlying type.
    EXPECT_EQ(name_of(static_cast<Fruit>(3)), "?");
    // Only an exact match counts: wrong case, a trailing blank or a mere prefix finds nothing, nor
    // does the placeholder that name_of returns.
    for (std::string_view text : {"apple", "Plum ", "", "?", "Pea"})
        EXPECT_EQ(value_named<Fruit>(text), std::nullopt) << text;
}

TEST(ValueNames, AVariantIsNamedByTheAlternativeItHolds) {
    constexpr auto names = names_of<fruit::Serving>();
    static_assert(names.size() == 2);
    EXPECT_EQ(names[0], "Whole");
    EXPECT_EQ(names[1], "Slices");
    EXPECT_EQ(name_of(fruit::Serving{fruit::Whole{}}), "Whole");
    EXPECT_EQ(name_of(fruit::Serving{fruit::Slices{4}}), "Slices");
}

}  // namespace
}  // namespace orvale
