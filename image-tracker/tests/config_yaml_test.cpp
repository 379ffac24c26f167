/*
 * Pins the text form of the tracker's configuration in both directions, and the command-line route
 * to the same structure. One literal holds the default text; most tests swap a single line of it,
 * parse the result and compare the whole structure with an expected value or the description with
 * an expected error. Tests that walk `kConfigFields` tie the text to the field table, so order,
 * names and members are checked against each other. The remaining tests cover number formatting,
 * syntax errors and the limits on size and nesting, which apply before the content is judged.
 */
#include "image_tracker/tracking_config.h"

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serialize/config_fields.h"
#include "serialize/yaml_float.h"

namespace image_tracker {
namespace {

using ::testing::HasSubstr;

// Sixteen lines: the document marker and then fifteen fields in the order of `kConfigFields`, with
// no newline at the end. The float members are widened to double before printing, so 0.01f appears
// as 0.009999999776482582 while 7 and 0.5, exact in binary, stay short. Several tests rely on the
// marker taking exactly four characters with its newline, and on `valid_region` coming last.
constexpr const char* kDefaultYaml =
    "---\n"
    "do_update_background_model: true\n"
    "polarity: DetectAbsDiff\n"
    "alpha: 0.009999999776482582\n"
    "n_sigma: 7\n"
    "bright_non_gaussian_cutoff: 255\n"
    "bright_non_gaussian_replacement: 5\n"
    "bg_update_interval: 100\n"
    "diff_threshold: 5\n"
    "threshold_fraction: 0.5\n"
    "use_cmp: true\n"
    "max_num_points: 5\n"
    "feature_window_size: 10\n"
    "clear_fraction: 0.30000001192092896\n"
    "despeckle_threshold: 5\n"
    "valid_region: Everything";

// The default text with one line replaced (or removed, with an empty replacement).
std::string with_line(const std::string& field, const std::string& line) {
    // The search includes the newline before the name, so it matches only at the start of a line;
    // the marker line gives even the first field such a newline. That newline is replaced as well,
    // so a removed field leaves no blank line. The last field has no newline after it and runs to
    // the end of the text. A name that is not in the default text makes `replace` throw. The new
    // line may hold a different key or span several lines.
    std::string text = kDefaultYaml;
    auto at = text.find("\n" + field + ":");
    auto end = text.find('\n', at + 1);
    if (end == std::string::npos) end = text.size();
    text.replace(at, end - at, line.empty() ? "" : "\n" + line);
    return text;
}

TEST(TrackingConfigYaml, DefaultIsWrittenExactly) {
    EXPECT_EQ(tracking_config_to_yaml(TrackingConfig{}), kDefaultYaml);
    // Parsing the long digits as float must give back the very bits of the default, or the
    // comparison of the structures fails.
    auto back = tracking_config_from_yaml(kDefaultYaml);
    ASSERT_TRUE(back) << back.error().description;
    EXPECT_EQ(*back, TrackingConfig{});
}

TEST(TrackingConfigYaml, CircleIsANestedMapping) {
    TrackingConfig c;
    // The circle is the one value that spans lines: the field name ends in a bare colon, the shape
    // name is indented by two spaces and its parameters by four.
    c.valid_region = CircleParams{320, 240, 200};
    std::string text = tracking_config_to_yaml(c);
    EXPECT_THAT(text,
                ::testing::EndsWith(
                    "despeckle_threshold: 5\nvalid_region:\n  Circle:\n    center_x: 320\n    center_y: 240\n"
                    "    radius: 200"));
    auto back = tracking_config_from_yaml(text);
    ASSERT_TRUE(back) << back.error().description;
    EXPECT_EQ(*back, c);
}

// Each polarity is printed with the name the reader takes back; a number outside the enumeration
// has no name of its own.
TEST(TrackingConfigYaml, PolarityNamesReadBackAndNoneOutsideTheEnumeration) {
    struct Case {
        ContrastPolarity value;
        std::string name;
    };
    // The reader is given the name inside a complete text, because it refuses a text that lacks
    // any field.
    for (const Case& c : {Case{ContrastPolarity::DetectLight, "DetectLight"},
                          Case{ContrastPolarity::DetectDark, "DetectDark"},
                          Case{ContrastPolarity::DetectAbsDiff, "DetectAbsDiff"}}) {
        EXPECT_EQ(contrast_polarity_name(c.value), c.name);
        auto back = tracking_config_from_yaml(with_line("polarity", "polarity: " + c.name));
        ASSERT_TRUE(back) << back.error().description;
        EXPECT_EQ(back->polarity, c.value) << c.name;
    }
    // The declared values are numbered 0 to 2, so 3 is the first number past them and yields the
    // placeholder text.
    EXPECT_EQ(contrast_polarity_name(static_cast<ContrastPolarity>(3)), "?");
}

TEST(TrackingConfigYaml, FloatTexts) {
    struct Case {
        double value;
        const char* text;
    };
    // The expected texts follow from the shortest round-trip digits and the position of the point.
    // For 1.5e-7 the digits are 15 and the point is at -6, giving "0.", six zeros and 15. For 1e21
    // the single digit 1 has its point at 22, so 21 zeros follow. For -2.25 the digits 225 with
    // the point at 1 split into 2 and 25. Exponents are not printed even for the largest and
    // smallest floats, and negative zero loses its sign.
    const Case cases[] = {
        {7.0, "7"},
        {0.5, "0.5"},
        {static_cast<double>(0.01f), "0.009999999776482582"},
        {static_cast<double>(0.3f), "0.30000001192092896"},
        {-0.0, "0"},
        {-2.25, "-2.25"},
        {1e21, "1000000000000000000000"},
        {static_cast<double>(std::numeric_limits<float>::max()), "340282346638528860000000000000000000000"},
        {1.5e-7, "0.00000015"},
        {static_cast<double>(std::numeric_limits<float>::denorm_min()),
         "0.000000000000000000000000000000000000000000001401298464324817"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_float_text(c.value), c.text) << c.value;
}

TEST(TrackingConfigYaml, EveryConfigurationSurvivesARoundTrip) {
    // The first configuration puts integers at the ends of their ranges and floats at extreme
    // magnitudes, including the largest float and the smallest subnormal, so a digit lost in
    // writing would show up as a different value.
    TrackingConfig a;
    a.do_update_background_model = false;
    a.polarity = ContrastPolarity::DetectDark;
    a.alpha = 1e-30f;
    a.n_sigma = std::numeric_limits<float>::max();
    a.bright_non_gaussian_cutoff = 0;
    a.bright_non_gaussian_replacement = 255;
    a.bg_update_interval = 65535;
    a.diff_threshold = 0;
    a.threshold_fraction = -0.125f;
    a.use_cmp = false;
    a.max_num_points = 0;
    a.feature_window_size = 65535;
    a.clear_fraction = std::numeric_limits<float>::denorm_min();
    a.despeckle_threshold = 255;
    a.valid_region = CircleParams{0, 65535, 1};
    // The second covers what has no ordinary digits: both infinities and a negative zero.
    TrackingConfig b;
    b.polarity = ContrastPolarity::DetectLight;
    b.alpha = std::numeric_limits<float>::infinity();
    b.n_sigma = -std::numeric_limits<float>::infinity();
    b.clear_fraction = -0.0f;
    for (const TrackingConfig& c : {a, b}) {
        auto back = tracking_config_from_yaml(tracking_config_to_yaml(c));
        ASSERT_TRUE(back) << back.error().description;
        EXPECT_EQ(*back, c);
    }
    // Negative zero compares equal to zero, so the loop cannot see that the sign was dropped on
    // writing; the sign bit shows it. The result is dereferenced unchecked because the loop has
    // already asserted that this text reads.
    EXPECT_FALSE(std::signbit(tracking_config_from_yaml(tracking_config_to_yaml(b))->clear_fraction));

    // NaN is kept out of the loop since it never equals itself and the comparison of whole
    // structures would fail on a correct result.
    TrackingConfig n;
    n.threshold_fraction = std::nanf("");
    auto back = tracking_config_from_yaml(tracking_config_to_yaml(n));
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::isnan(back->threshold_fraction));
}

// A value of the member's type that differs from `v`.
bool other_value(bool v) { return !v; }
// Holds for the defaults, none of which is above 7; for a very large float or an infinity the sum
// would round back to `v`.
float other_value(float v) { return v + 1.5f; }
// XOR with a nonzero constant changes any input: 5 becomes 0x5f, which is 95. The cast is needed
// because the operands are promoted to int.
std::uint8_t other_value(std::uint8_t v) { return static_cast<std::uint8_t>(v ^ 0x5a); }
std::uint16_t other_value(std::uint16_t v) { return static_cast<std::uint16_t>(v ^ 0x1234); }
// Both results differ from the default `DetectAbsDiff`, which turns into `DetectDark`.
ContrastPolarity other_value(ContrastPolarity v) {
    return v == ContrastPolarity::DetectDark ? ContrastPolarity::DetectLight : ContrastPolarity::DetectDark;
}
// The default `Everything` becomes a circle with three distinct parameters, so two of them swapped
// in writing or reading would be noticed.
Shape other_value(const Shape& v) {
    if (std::holds_alternative<CircleParams>(v)) return Everything{};
    return CircleParams{11, 22, 33};
}

// Gives one more line than there are newlines: the rest after the last newline is added even when
// empty, so an empty text yields one empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    lines.push_back(text.substr(at));
    return lines;
}

// Each field, changed alone, changes only its own line of the text and reads back; a second
// field sharing a member, or one left out of either direction, fails here.
TEST(TrackingConfigYaml, EachFieldHasItsOwnLineAndReadsBack) {
    const std::vector<std::string> defaults = lines_of(kDefaultYaml);
    // The extra line is the document marker, which shifts field i to line i + 1 in the comparison
    // below.
    ASSERT_EQ(defaults.size(), kConfigFields.size() + 1);
    for (std::size_t i = 0; i < kConfigFields.size(); ++i) {
        const ConfigField& field = kConfigFields[i];
        SCOPED_TRACE(std::string(field.name));
        TrackingConfig changed;
        // The generic lambda picks the `other_value` overload by the member's type, so a field of
        // a new type needs an overload that fits it.
        visit_field(field, changed, [](auto& member) { member = other_value(member); });
        // Guards the rest of the loop: if the visit changed nothing, the round trip would succeed
        // without proving anything about this field.
        ASSERT_NE(changed, TrackingConfig{});

        const std::string text = tracking_config_to_yaml(changed);
        std::vector<std::string> lines = lines_of(text);
        // Not an equality, because a circle takes five lines where `Everything` takes one. Those
        // four extra lines come after the compared range, as `valid_region` is the last field.
        ASSERT_GE(lines.size(), defaults.size());
        for (std::size_t k = 0; k < defaults.size(); ++k) {
            if (k == i + 1) {
                EXPECT_NE(lines[k], defaults[k]);
                // The colon is part of the prefix, so a field whose name merely begins with this
                // one would not pass.
                EXPECT_TRUE(lines[k].starts_with(std::string(field.name) + ":")) << lines[k];
            } else {
                EXPECT_EQ(lines[k], defaults[k]);
            }
        }
        auto back = tracking_config_from_yaml(text);
        ASSERT_TRUE(back) << back.error().description;
        // Comparing whole structures also catches a reader that stores the value in another
        // field's member.
        EXPECT_EQ(*back, changed);
    }
}

// Every field is required, may be named by its position, and may be given only once.
TEST(TrackingConfigYaml, EachFieldIsRequiredOnceByNameOrPosition) {
    for (std::size_t i = 0; i < kConfigFields.size(); ++i) {
        const std::string name(kConfigFields[i].name);
        SCOPED_TRACE(name);
        const std::string without = with_line(name, "");
        // The other fourteen fields are present and valid, so the description can name only the
        // one removed.
        auto missing = tracking_config_from_yaml(without);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().description, "missing field `" + name + "`");

        std::string by_position = kDefaultYaml;
        // The search finds the newline before the name, and + 1 steps over it so that only the
        // name is overwritten. For i = 2 the line starting with `alpha:` then starts with `2:`.
        by_position.replace(by_position.find("\n" + name + ":") + 1, name.size(), std::to_string(i));
        auto read = tracking_config_from_yaml(by_position);
        ASSERT_TRUE(read) << by_position << "\n-> " << read.error().description;
        EXPECT_EQ(*read, TrackingConfig{});

        // The field is now given once by number and once by name, and both must count as the same
        // field. The second value is null, which would not suit the field's type, yet the
        // duplicate is what gets reported.
        auto twice = tracking_config_from_yaml(by_position + "\n" + name + ": ~");
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error().description, "duplicate field `" + name + "`");
    }
}

// Texts that read, and the value they give.
TEST(TrackingConfigYaml, AcceptedForms) {
    // The whole structure is compared, so a case also shows that the fields it does not mention
    // kept their defaults.
    struct Case {
        std::string text;
        TrackingConfig expected;
    };
    // Starts from the defaults and applies one change, so a case states only what its text alters.
    auto cfg = [](auto set) {
        TrackingConfig c;
        set(c);
        return c;
    };
    // Shared by the cases that write the same circle as a list, with named keys, with numeric keys
    // and through an alias.
    const CircleParams circle{320, 240, 200};
    // Some values hide a rule. 0x64 is 100, the default interval, while 010 is decimal ten and not
    // octal. 1e39 is beyond the float range and becomes infinity instead of an error. The texts
    // 0.01 and 0.009999999776482582 round to the same float. Where `substr(4)` appears, it drops
    // the marker line so that an anchor defined before the fields stays in the same document as
    // its alias.
    const Case cases[] = {
        {with_line("alpha", "alpha: 0.01"), TrackingConfig{}},
        {with_line("n_sigma", "n_sigma: 7.0"), TrackingConfig{}},
        {with_line("bg_update_interval", "bg_update_interval: 0x64"), TrackingConfig{}},
        {with_line("diff_threshold", "diff_threshold: +5"), TrackingConfig{}},
        {with_line("diff_threshold", "diff_threshold: 0o7"), cfg([](auto& c) { c.diff_threshold = 7; })},
        {with_line("diff_threshold", "diff_threshold: 010"), cfg([](auto& c) { c.diff_threshold = 10; })},
        {with_line("n_sigma", "n_sigma: 1e-3"), cfg([](auto& c) { c.n_sigma = 0.001f; })},
        {with_line("n_sigma", "n_sigma: .5"), cfg([](auto& c) { c.n_sigma = 0.5f; })},
        {with_line("n_sigma", "n_sigma: 5."), cfg([](auto& c) { c.n_sigma = 5.0f; })},
        {with_line("n_sigma", "n_sigma: 1e39"),
         cfg([](auto& c) { c.n_sigma = std::numeric_limits<float>::infinity(); })},
        {with_line("n_sigma", "n_sigma: !!float 3"), cfg([](auto& c) { c.n_sigma = 3.0f; })},
        {with_line("max_num_points", "max_num_points: !!int 9"), cfg([](auto& c) { c.max_num_points = 9; })},
        {with_line("polarity", "polarity: 2"), TrackingConfig{}},
        {with_line("polarity", "polarity: \"DetectAbsDiff\""), TrackingConfig{}},
        {with_line("polarity", "polarity: {DetectAbsDiff: ~}"), TrackingConfig{}},
        {with_line("polarity", "polarity:\n  DetectLight:"),
         cfg([](auto& c) { c.polarity = ContrastPolarity::DetectLight; })},
        {with_line("valid_region", "valid_region: 0"), TrackingConfig{}},
        {with_line("valid_region", "valid_region: {Circle: [320, 240, 200]}"),
         cfg([&](auto& c) { c.valid_region = circle; })},
        {with_line("valid_region",
                   "valid_region:\n  Circle: {radius: 200, extra: [1], center_y: 240, center_x: 320}"),
         cfg([&](auto& c) { c.valid_region = circle; })},
        {with_line("valid_region", "valid_region: {Circle: {0: 320, 1: 240, 2: 200}}"),
         cfg([&](auto& c) { c.valid_region = circle; })},
        // Unknown keys are ignored with whatever they hold.
        {std::string(kDefaultYaml) + "\ngain: 3\nnested: {a: [1, {b: c}]}\nNull: 1", TrackingConfig{}},
        // Numeric keys name fields by position; keys come in any order.
        {with_line("alpha", "2: 0.5"), cfg([](auto& c) { c.alpha = 0.5f; })},
        {"{valid_region: Everything, despeckle_threshold: 5, clear_fraction: 0.3, feature_window_size: 10,"
         " max_num_points: 5, use_cmp: true, threshold_fraction: 0.5, diff_threshold: 5, bg_update_interval: "
         "100,"
         " bright_non_gaussian_replacement: 5, bright_non_gaussian_cutoff: 255, n_sigma: 7, alpha: 0.01,"
         " polarity: DetectAbsDiff, \"do_update_background_model\": true}",
         TrackingConfig{}},
        {"[true, DetectAbsDiff, 0.01, 7, 255, 5, 100, 5, 0.5, true, 5, 10, 0.3, 5, Everything]",
         TrackingConfig{}},
        // Comments, anchors and aliases are YAML syntax like any other.
        {"# settings\n" + with_line("diff_threshold", "diff_threshold: &d 6  # six") + "\nx: 1",
         cfg([](auto& c) { c.diff_threshold = 6; })},
        {with_line("despeckle_threshold", "despeckle_threshold: &d 6") + "\nx: 1",
         cfg([](auto& c) { c.despeckle_threshold = 6; })},
        {"base: &b 9\n" + with_line("despeckle_threshold", "despeckle_threshold: *b").substr(4),
         cfg([](auto& c) { c.despeckle_threshold = 9; })},
        // A plain -0 is the integer 0, also where only unsigned values fit.
        {with_line("diff_threshold", "diff_threshold: -0"), cfg([](auto& c) { c.diff_threshold = 0; })},
        {with_line("max_num_points", "max_num_points: -0"), cfg([](auto& c) { c.max_num_points = 0; })},
        {with_line("do_update_background_model", "-0: false"),
         cfg([](auto& c) { c.do_update_background_model = false; })},
        // The spellings that only this format takes as text.
        {with_line("valid_region", "valid_region: {Circle: [320, 240, 200]}") + "\nNull: 1\nNULL: ~",
         cfg([&](auto& c) { c.valid_region = circle; })},
        // Tags that are not the four standard ones make a plain scalar text.
        {with_line("polarity", "polarity: !x DetectDark"),
         cfg([](auto& c) { c.polarity = ContrastPolarity::DetectDark; })},
        {with_line("polarity", "polarity: ! DetectDark"),
         cfg([](auto& c) { c.polarity = ContrastPolarity::DetectDark; })},
        // An anchored collection used again through its alias.
        {"%YAML 1.1\n---\nc: &c [320, 240, 200]\n" +
             with_line("valid_region", "valid_region: {Circle: *c}").substr(4),
         cfg([&](auto& c) { c.valid_region = circle; })},
    };
    for (const auto& c : cases) {
        auto r = tracking_config_from_yaml(c.text);
        // The text is printed with the error because the cases carry no names and differ in a
        // single line.
        ASSERT_TRUE(r) << c.text << "\n-> " << r.error().description;
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

// `error` need only occur somewhere in the description, so a case can leave out any surrounding
// words.
struct BadCase {
    std::string text;
    std::string error;
};

TEST(TrackingConfigYaml, RefusedWithTheirDescriptions) {
    const std::string def = kDefaultYaml;
    // "Invalid type" stands for a value of the wrong kind, "invalid value" for the right kind
    // outside its range: 100.0 is a float where u16 is wanted, 256 is an integer too large for u8.
    // Booleans are only the plain words true and false; yes, True and a quoted "true" are text.
    // Infinity is spelled inf here, so .inf is text too. An unknown name such as Alpha is ignored
    // and surfaces as a missing field, while a position past the last field, 15, is an error at
    // once.
    const BadCase cases[] = {
        {"", "EOF while parsing a value"},
        {"# only a comment\n", "EOF while parsing a value"},
        {"---", "invalid type: unit value, expected struct TrackingConfig"},
        {"7", "invalid type: integer `7`, expected struct TrackingConfig"},
        {def + "\n---\nx: 1", "more than one document is not supported"},
        {"---\nuse_cmp: 3\n---\nx: 1", "more than one document is not supported"},
        {"{}\n---\n{}", "more than one document is not supported"},
        {"7\n---\n", "more than one document is not supported"},
        {"a: [1\n", "scan error"},
        {with_line("polarity", ""), "missing field `polarity`"},
        {with_line("alpha", "Alpha: 0.01"), "missing field `alpha`"},
        {"{}", "missing field `do_update_background_model`"},
        {with_line("polarity", "") + "\nuse_cmp: 1", "duplicate field `use_cmp`"},
        {with_line("use_cmp", "use_cmp: yes"), "invalid type: string \"yes\", expected a boolean"},
        {with_line("use_cmp", "use_cmp: 1"), "invalid type: integer `1`, expected a boolean"},
        {with_line("use_cmp", "use_cmp: \"true\""), "invalid type: string \"true\", expected a boolean"},
        {with_line("use_cmp", "use_cmp: True"), "invalid type: string \"True\", expected a boolean"},
        {with_line("use_cmp", "use_cmp:"), "invalid type: unit value, expected a boolean"},
        {with_line("bg_update_interval", "bg_update_interval: 100.0"),
         "invalid type: floating point `100`, expected u16"},
        {with_line("diff_threshold", "diff_threshold: 256"), "invalid value: integer `256`, expected u8"},
        {with_line("diff_threshold", "diff_threshold: -1"), "invalid value: integer `-1`, expected u8"},
        {with_line("max_num_points", "max_num_points: 65536"),
         "invalid value: integer `65536`, expected u16"},
        {with_line("n_sigma", "n_sigma: .inf"), "invalid type: string \".inf\", expected f32"},
        {with_line("n_sigma", "n_sigma: false"), "invalid type: boolean `false`, expected f32"},
        {with_line("max_num_points", "max_num_points: !!int 5.5"),
         "invalid value: string \"5.5\", expected an integer"},
        {with_line("polarity", "polarity: 3"),
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {with_line("polarity", "polarity: detectabsdiff"),
         "unknown variant `detectabsdiff`, expected one of `DetectLight`, `DetectDark`, `DetectAbsDiff`"},
        {with_line("polarity", "polarity: [DetectLight]"), "expected string or singleton map"},
        {with_line("polarity", "polarity: -1"), "invalid type: integer `-1`, expected variant identifier"},
        {with_line("polarity", "polarity: {DetectLight: 3}"), "invalid type: integer `3`"},
        {with_line("valid_region", "valid_region: Circle"), "expected newtype variant"},
        {with_line("valid_region", "valid_region: 1"), "expected newtype variant"},
        {with_line("valid_region", "valid_region: 2"),
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {with_line("valid_region", "valid_region: {Circle: {center_x: 1, center_y: 2}}"),
         "missing field `radius`"},
        {with_line("valid_region", "valid_region: {Circle: [1, 2, 3], Everything: ~}"),
         "invalid length 2, expected map containing 1 entry"},
        {with_line("valid_region", "valid_region: {Circle: [1, 2]}"),
         "invalid length 2, expected tuple of 3 elements"},
        {with_line("valid_region", "valid_region: {Circle: [1, 2, 3, 4]}"), "invalid length 4"},
        {with_line("valid_region", "valid_region: {Circle: {3: 1}}"),
         "invalid value: integer `3`, expected field index 0 <= i < 3"},
        {with_line("valid_region", "valid_region: {Circle: 5}"),
         "invalid type: integer `5`, expected struct CircleParams"},
        {with_line("alpha", "15: 0.01"), "invalid value: integer `15`, expected field index 0 <= i < 15"},
        {with_line("alpha", "true: 0.01"), "invalid type: boolean `true`, expected field identifier"},
        {with_line("alpha", "-2: 0.01"), "invalid type: integer `-2`, expected field identifier"},
        {"[true, DetectAbsDiff, 0.01]", "invalid length 3, expected tuple of 15 elements"},
        {"[true, DetectAbsDiff, 0.01, 7, 255, 5, 100, 5, 0.5, true, 5, 10, 0.3, 5, Everything, 1]",
         "invalid length 16, expected 15 elements in sequence"},
        // The first failing entry is reported, not the missing fields after it.
        {"polarity: 9", "invalid value: integer `9`, expected variant index 0 <= i < 3"},
        {"polarity: DetectDark", "missing field `do_update_background_model`"},
        // Tags on quoted and block scalars are obeyed only in that such scalars are always text.
        {with_line("use_cmp", "use_cmp: !!bool \"true\""),
         "invalid type: string \"true\", expected a boolean"},
        {with_line("max_num_points", "max_num_points: !!int '7'"),
         "invalid type: string \"7\", expected u16"},
        {with_line("max_num_points", "max_num_points: !!int |-\n  7"),
         "invalid type: string \"7\", expected u16"},
        {with_line("n_sigma", "n_sigma: !!float >-\n  7"), "invalid type: string \"7\", expected f32"},
        {with_line("polarity", "polarity: !!int \"2\""),
         "unknown variant `2`, expected one of `DetectLight`, `DetectDark`, `DetectAbsDiff`"},
        {with_line("use_cmp", "use_cmp: !!bool yes"), "invalid value: string \"yes\", expected a boolean"},
        {with_line("use_cmp", "use_cmp: !!null null"), "invalid type: unit value, expected a boolean"},
        {with_line("use_cmp", "use_cmp: !!null x"), "invalid value: string \"x\", expected null"},
        {with_line("n_sigma", "n_sigma: !!float x"), "invalid value: string \"x\", expected a float"},
        {with_line("diff_threshold", "diff_threshold: -01"), "invalid value: integer `-1`, expected u8"},
        {with_line("polarity", "? [a]\n: 1"), "invalid type: sequence, expected field identifier"},
        {with_line("valid_region", "valid_region: {[a]: 1}"),
         "invalid type: sequence, expected variant identifier"},
        {with_line("valid_region", "valid_region: {1: ~}"),
         "invalid type: integer `1`, expected variant identifier"},
        {with_line("polarity", "polarity: &p {DetectDark: *p}"), "invalid type: map, expected unit variant"},
        // Texts from the document are escaped, so that every description stays one line.
        {"+6888\n\n\n4795true",
         "invalid type: string \"+6888\\n\\n4795true\", expected struct TrackingConfig"},
        {with_line("max_num_points", "max_num_points: !!int \"1\\r\\n\\t\\\"2\\u0001\""),
         "invalid type: string \"1\\r\\n\\t\\\"2\\u{1}\", expected u16"},
        {with_line("max_num_points", "max_num_points: !!int 1\n\n  2"),
         "invalid value: string \"1\\n2\", expected an integer"},
        {with_line("polarity", "polarity: \"Detect\\nLight\""),
         "unknown variant `Detect\\nLight`, expected one of `DetectLight`, `DetectDark`, `DetectAbsDiff`"},
    };
    // Some texts have more than one problem, and the expected error fixes which is reported. With
    // a second document the count wins over the bad `use_cmp` in the first; with `polarity`
    // missing and `use_cmp` given twice the duplicate wins, since missing fields are looked for
    // after the entries.
    for (const auto& c : cases) {
        auto r = tracking_config_from_yaml(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_THAT(r.error().description, HasSubstr(c.error)) << c.text;
        // Several cases put line breaks into the offending text, so this fails if a description
        // quotes it unescaped.
        EXPECT_EQ(r.error().description.find('\n'), std::string::npos);
    }
}

TEST(TrackingConfigYaml, SyntaxErrorsGiveOnlyTheFixedText) {
    const std::string def = kDefaultYaml;
    // The explicit length 2 keeps the NUL in the string, where a plain literal would end at it. In
    // the invalid UTF-8 case 0xc3 opens a two-byte sequence that 0x28 cannot continue; it stands
    // in a YAML comment, so bytes are checked even where the content is ignored. The last text
    // would also break the rule of a single document, but the syntax error takes precedence.
    const std::string texts[] = {
        "use_cmp: true\n  bad: [indent\n",
        // Texts that once made the parser loop while its memory grew without bound.
        ",",
        "[a],",
        std::string("[\xff\"t],5 ]"),
        // Bytes that are no UTF-8, a NUL and a control character, even after a valid document.
        def + "\n# \xc3\x28",
        def + std::string("\0x", 2),
        def + "\n# \x01",
        // An alias needs an anchor earlier in its own document; the error in the second document
        // fails the text although the first one reads.
        with_line("despeckle_threshold", "despeckle_threshold: *nowhere"),
        "a: &x 1\n---\nb: *x",
        def + "\n---\n[",
    };
    for (const auto& text : texts) {
        auto r = tracking_config_from_yaml(text);
        ASSERT_FALSE(r) << text;
        // Compared for equality, unlike the refusals above: no position and no excerpt of the
        // input may be added.
        EXPECT_EQ(r.error().description, "scan error") << text;
    }
}

// The size cap comes before any parsing: a text one byte over it is refused whatever it holds,
// one at the cap reads as usual.
TEST(TrackingConfigYaml, TextsOverTheSizeCapAreRefused) {
    // The filler continues a YAML comment, so the text reaches the limit while its fields stay
    // those of the default.
    std::string at_cap = std::string(kDefaultYaml) + "\n#";
    at_cap.resize(kMaxYamlTextBytes, 'x');
    auto r = tracking_config_from_yaml(at_cap);
    ASSERT_TRUE(r) << r.error().description;
    EXPECT_EQ(*r, TrackingConfig{});

    // The first text would read as the defaults and the second would be a scan error if either
    // were parsed, so getting the size message for both shows that the length is checked first.
    for (const std::string& over : {at_cap + "x", std::string(kMaxYamlTextBytes + 1, ',')}) {
        auto bad = tracking_config_from_yaml(over);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().description, "the YAML text is longer than 65536 bytes");
    }
}

// Nesting is capped at 64 levels: deeper collections, even under an ignored key, are refused as
// soon as the parser meets them.
TEST(TrackingConfigYaml, NestingDeeperThan64LevelsIsRefused) {
    const std::string def = kDefaultYaml;
    // Opens and closes the given number of nested lists, with nothing in the innermost: depth 2
    // gives [[]].
    auto flow = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Puts each key on its own line, indented one space deeper than the one before, so each is a
    // mapping inside the previous. The result starts with a newline and ends with the scalar 1,
    // which adds no level.
    auto block = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += "\n" + std::string(i + 1, ' ') + "k:";
        return text + " 1";
    };
    // The root mapping is the first level.
    for (const std::string& deep : {flow(63), "x:" + block(63)}) {
        // The block text carries its own "x:" prefix, which is cut off because the key is added
        // here. With the root mapping, 63 nested levels make exactly 64, the deepest that reads.
        auto r = tracking_config_from_yaml(def + "\nx: " + deep.substr(deep.front() == 'x' ? 2 : 0));
        EXPECT_TRUE(r) << r.error().description;
    }
    // 64 levels under the root make 65. The run of opening brackets is exactly as long as the size
    // limit allows, so it gets past that check, and the nesting error comes before the missing
    // closing brackets are noticed. The last text has 32256 lists, or 64512 bytes, also within the
    // size limit.
    for (const std::string& text :
         {def + "\nx: " + flow(64), def + "\nx:" + block(64), std::string(kMaxYamlTextBytes, '['),
          flow((kMaxYamlTextBytes - 1024) / 2)}) {
        auto r = tracking_config_from_yaml(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().description, "the YAML text nests deeper than 64 levels");
    }
}

TEST(TrackingConfigArgs, FeatureWindowSize) {
    // A null `value` leaves the option out of the arguments, which is different from giving it an
    // empty text: the first yields the default 10, the second an error.
    struct Case {
        const char* value;  // nullptr: option not given
        int expected;       // -1: fails
        const char* error;
    };
    // The accepted form is an optional single plus and decimal digits up to 65535. Surrounding
    // spaces, a hexadecimal prefix and a second sign are invalid digits, and so is the minus, so
    // -1 is not reported as out of range. A lone plus counts as an empty number.
    const Case cases[] = {
        {nullptr, 10, ""},
        {"0", 0, ""},
        {"65535", 65535, ""},
        {"+7", 7, ""},
        {"65536", -1, "number too large to fit in target type"},
        {"-1", -1, "invalid digit found in string"},
        {" 7", -1, "invalid digit found in string"},
        {"7 ", -1, "invalid digit found in string"},
        {"0x10", -1, "invalid digit found in string"},
        {"++7", -1, "invalid digit found in string"},
        {"", -1, "cannot parse integer from empty string"},
        {"+", -1, "cannot parse integer from empty string"},
    };
    for (const auto& c : cases) {
        ParsedArgs args;
        if (c.value) args["feature_window_size"] = c.value;
        auto r = tracking_config_from_args(args);
        if (c.expected < 0) {
            ASSERT_FALSE(r) << c.value;
            // Both the kind of the error and its text are checked, as a caller may tell errors
            // apart by type.
            EXPECT_TRUE(r.error().is<orvale::ParseIntError>());
            EXPECT_EQ(r.error().to_text(), c.error);
        } else {
            ASSERT_TRUE(r) << c.value;
            // Only this one member can be set from the arguments; the comparison proves that the
            // others keep their defaults.
            TrackingConfig expected;
            expected.feature_window_size = static_cast<std::uint16_t>(c.expected);
            EXPECT_EQ(*r, expected);
        }
    }
    // The name is the key looked up in the parsed arguments, with underscores, while the long name
    // is the hyphenated form for the command line. The two must stay in step with the key used in
    // the cases above.
    auto defs = tracker_cli_args();
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].name, "feature_window_size");
    EXPECT_EQ(defs[0].long_name, "feature-window-size");
    EXPECT_EQ(defs[0].help, "The half length of side of window around detected feature");
}

}  // namespace
}  // namespace image_tracker
