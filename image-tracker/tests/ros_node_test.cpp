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

// `args` is a whole command line with the program name first; `refused` says whether the check
// must return an error for it.
struct NameArgsCase {
    const char* name;
    std::vector<std::string> args;
    bool refused;
};
class NodeNameArgument : public ::testing::TestWithParam<NameArgsCase> {};
TEST_P(NodeNameArgument, EmptyNameIsRefusedAsRoscppReadsTheArguments) {
    auto r = check_node_name_argument(GetParam().args);
    // Compared in both directions, so a name that is wrongly refused fails the test just like an
    // empty one that gets through.
    EXPECT_EQ(!r, GetParam().refused);
    if (!r) {
        EXPECT_TRUE(r.error().is<kind::RosClientError>());
        EXPECT_THAT(r.error().to_text(),
                    ::testing::HasSubstr("Invalid node name []: node names cannot be empty"));
    }
}
// "__name:=" followed by "__name:=cam_node" passes and the reverse order is refused, so stopping
// at the first match would fail the table. "_name:=" and "name:=" are empty too, but they are not
// the node name argument and must pass.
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

constexpr const char* kType = ClockModelIdentity::datatype;
// The table follows this constant except in "Md5SumInCapitals", which spells the sum out. Change
// that literal along with the message definition, or the case no longer tests letter case alone.
constexpr const char* kMd5 = ClockModelIdentity::md5sum;

struct HeaderCase {
    const char* name;
    std::map<std::string, std::string> header;
    // True when `foreign_publisher` must return a description of the publisher instead of nothing.
    bool foreign;
};
class PublisherHeader : public ::testing::TestWithParam<HeaderCase> {};
TEST_P(PublisherHeader, OnlyTheExactTypeAndMd5SumAreOurs) {
    auto f = foreign_publisher(GetParam().header, kType, kMd5);
    ASSERT_EQ(f.has_value(), GetParam().foreign);
    if (f) {
        const auto& h = GetParam().header;
        // A field missing from the header is expected as an empty string. The `contains` test
        // comes first because `at` throws on a missing key, as it would for "EmptyHeader".
        EXPECT_EQ(f->callerid, h.contains("callerid") ? h.at("callerid") : "");
        EXPECT_EQ(f->type, h.contains("type") ? h.at("type") : "");
        EXPECT_EQ(f->md5sum, h.contains("md5sum") ? h.at("md5sum") : "");
    }
}
// The comparison is exact: "*" is no wildcard here, capitals do not match, and a missing type or
// md5 sum counts as foreign. "Same" is the one header that is accepted.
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
