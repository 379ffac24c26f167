// The master address that roscpp is to use, checked before roscpp reads it: roscpp stops the
// process on an address it cannot split.
#include "ros/master_address.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace image_tracker::ros_side {
namespace {

struct MasterCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> variable;  // ROS_MASTER_URI; none: not set
    std::optional<std::string> refusal;   // the error's whole text; none: accepted
};
class MasterAddress : public ::testing::TestWithParam<MasterCase> {};
TEST_P(MasterAddress, OnlyTheFormHttpHostPortReachesRoscpp) {
    auto r = check_master_address(GetParam().args, GetParam().variable);
    if (!GetParam().refusal) {
        EXPECT_TRUE(r) << r.error().to_text();
        return;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<kind::RosClientError>());
    EXPECT_EQ(r.error().to_text(), *GetParam().refusal);
}
// The refusals of a variable's value and of an argument, each value as quoted in the text.
std::string variable_refused(const std::string& quoted) {
    return "RosClientError: 'ROS_MASTER_URI " + quoted +
           " is not a master address; expected a ROS master address of the form http://host:port'";
}
std::string argument_refused(const std::string& quoted) {
    return "RosClientError: 'the argument " + quoted +
           " is not a master address; expected a ROS master address of the form http://host:port'";
}
std::vector<MasterCase> master_cases() {
    const std::vector<std::string> none = {"orvale"};
    std::vector<MasterCase> cases = {
        {"VariableWithPort", none, "http://localhost:11311", std::nullopt},
        {"VariableWithPortAndSlash", none, "http://10.0.0.2:11311/", std::nullopt},
        {"RosrpcScheme", none, "rosrpc://localhost:11311", std::nullopt},
        {"NeitherGiven", none, std::nullopt, std::nullopt},
        // The argument wins over the variable, as roscpp reads them; the last one given counts.
        {"ArgumentOverABadVariable",
         {"orvale", "__master:=http://localhost:11311"},
         "localhost",
         std::nullopt},
        {"ArgumentWithoutPort",
         {"orvale", "__master:=http://localhost"},
         "http://localhost:11311",
         argument_refused("\"__master:=http://localhost\"")},
        {"BadArgumentThenAGoodOne",
         {"orvale", "__master:=http://localhost", "__master:=http://localhost:11311"},
         std::nullopt,
         std::nullopt},
        {"GoodArgumentThenABadOne",
         {"orvale", "__master:=http://localhost:11311", "__master:=localhost:11311"},
         std::nullopt,
         argument_refused("\"__master:=localhost:11311\"")},
        // An empty argument is none: roscpp reads the variable.
        {"EmptyArgument", {"orvale", "__master:="}, "http://localhost:11311", std::nullopt},
        {"EmptyArgumentAndABadVariable",
         {"orvale", "__master:="},
         "http://localhost",
         variable_refused("\"http://localhost\"")},
        // The value is shown with its control characters escaped.
        {"ControlCharacters",
         {"orvale", "__master:=http://\x1b[31mred"},
         std::nullopt,
         argument_refused("\"__master:=http://\\u{1b}[31mred\"")},
    };
    // Malformed values of the variable.
    const char* malformed[][2] = {
        {"VariableWithoutPort", "http://localhost"},
        {"VariableWithoutScheme", "localhost:11311"},
        {"EmptyVariable", ""},
        {"PortNotANumber", "http://localhost:port"},
        {"PortWithLetters", "http://localhost:113a"},
        {"PortZero", "http://localhost:0"},
        {"PortTooLarge", "http://localhost:65536"},
        {"SignedPort", "http://localhost:+11311"},
        {"EmptyPort", "http://localhost:/"},
        {"NoHost", "http://:11311"},
        {"BracketedHost", "http://[::1]:11311"},
        {"SchemeInCapitals", "HTTP://localhost:11311"},
        {"OtherScheme", "https://localhost:11311"},
    };
    for (const auto& [name, value] : malformed)
        cases.push_back({name, none, value, variable_refused("\"" + std::string(value) + "\"")});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Table, MasterAddress, ::testing::ValuesIn(master_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace image_tracker::ros_side
