// The checks the ROS side makes before roscpp gets to act: the node name given on the command
// line, and the identity a publisher announces in its connection header.
#include "ros/node.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ros/raw_message.h"

namespace image_tracker::ros_side {
namespace {

struct NameArgsCase {
    const char* name;
    std::vector<std::string> args;
    bool refused;
};
class NodeNameArgument : public ::testing::TestWithParam<NameArgsCase> {};
TEST_P(NodeNameArgument, EmptyNameIsRefusedAsRoscppReadsTheArguments) {
    auto r = check_node_name_argument(GetParam().args);
    EXPECT_EQ(!r, GetParam().refused);
    if (!r) {
        EXPECT_TRUE(r.error().is<kind::RosClientError>());
        EXPECT_THAT(r.error().to_text(),
                    ::testing::HasSubstr("Invalid node name []: node names cannot be empty"));
    }
}
INSTANTIATE_TEST_SUITE_P(
    Table, NodeNameArgument,
    ::testing::Values(NameArgsCase{"NoArguments", {"orvale"}, false},
                      NameArgsCase{"NamedNode", {"orvale", "__name:=cam_node"}, false},
                      NameArgsCase{"EmptyName", {"orvale", "__name:="}, true},
                      NameArgsCase{"EmptyNameAmongOthers", {"orvale", "__ns:=/rig", "__name:=", "x"}, true},
                      // roscpp takes the last one given.
                      NameArgsCase{"EmptyNameThenAName", {"orvale", "__name:=", "__name:=cam_node"}, false},
                      NameArgsCase{"ANameThenAnEmptyOne", {"orvale", "__name:=cam_node", "__name:="}, true},
                      NameArgsCase{"OtherRemappingLeftToRoscpp", {"orvale", "_name:=", "name:="}, false}),
    [](const auto& info) { return std::string(info.param.name); });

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

constexpr const char* kType = ClockModelIdentity::datatype;
constexpr const char* kMd5 = ClockModelIdentity::md5sum;

struct HeaderCase {
    const char* name;
    std::map<std::string, std::string> header;
    bool foreign;
};
class PublisherHeader : public ::testing::TestWithParam<HeaderCase> {};
TEST_P(PublisherHeader, OnlyTheExactTypeAndMd5SumAreOurs) {
    auto f = foreign_publisher(GetParam().header, kType, kMd5);
    ASSERT_EQ(f.has_value(), GetParam().foreign);
    if (f) {
        const auto& h = GetParam().header;
        EXPECT_EQ(f->callerid, h.contains("callerid") ? h.at("callerid") : "");
        EXPECT_EQ(f->type, h.contains("type") ? h.at("type") : "");
        EXPECT_EQ(f->md5sum, h.contains("md5sum") ? h.at("md5sum") : "");
    }
}
INSTANTIATE_TEST_SUITE_P(
    Table, PublisherHeader,
    ::testing::Values(
        HeaderCase{"Same", {{"callerid", "/trig"}, {"type", kType}, {"md5sum", kMd5}}, false},
        HeaderCase{"OtherMd5Sum",
                   {{"callerid", "/trig"}, {"type", kType}, {"md5sum", "0123456789abcdef0123456789abcdef"}},
                   true},
        HeaderCase{"OtherType", {{"callerid", "/trig"}, {"type", "tamsel/Other"}, {"md5sum", kMd5}}, true},
        HeaderCase{"WildcardMd5Sum", {{"callerid", "/trig"}, {"type", kType}, {"md5sum", "*"}}, true},
        HeaderCase{"WildcardType", {{"callerid", "/trig"}, {"type", "*"}, {"md5sum", kMd5}}, true},
        HeaderCase{"Md5SumInCapitals",
                   {{"callerid", "/trig"}, {"type", kType}, {"md5sum", "763A3DDAAEFA621023F3C0DC22E276C9"}},
                   true},
        HeaderCase{"NoMd5Sum", {{"callerid", "/trig"}, {"type", kType}}, true},
        HeaderCase{"NoType", {{"md5sum", kMd5}}, true}, HeaderCase{"EmptyHeader", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace image_tracker::ros_side
