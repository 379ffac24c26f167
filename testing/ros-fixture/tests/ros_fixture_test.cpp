#include "ros_fixture/ros_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "orvale/unique_fd.h"

namespace {

using namespace std::chrono_literals;

// The coordinator starts against the private master and records what reaches its default UDP
// destination, which the end-to-end tests read the tracker's datagrams from.
TEST(TestCoordinator, StartsAndRecordsDatagramsAtItsDestination) {
    ros_fixture::RosMaster master;
    ros_fixture::TestCoordinator coord(master);
    ASSERT_NE(coord.udp_port(), 0);

    const orvale::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(fd.is_valid());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(coord.udp_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char bytes[] = {0x00, 0xff, 0x10};
    ASSERT_EQ(::sendto(fd.get(), bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 3);

    std::vector<nlohmann::json> got;
    for (int i = 0; i < 200 && got.empty(); ++i) {
        got = coord.datagrams();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(got.size(), 1u) << coord.log_tail();
    EXPECT_EQ(got[0]["hex"], "00ff10");
}

// The coordinator's record read while it is written: records 1 to 3 and the first part of record
// 4, cut at every byte, then the rest. Each read has the whole records so far, once and in order;
// the cut record is left for the read that has it whole, whether or not its first part parses (a
// number cut short does, and so does a record that lacks only its line break).
TEST(JsonLines, ARecordCutShortIsLeftForTheNextRead) {
    struct Case {
        const char* name;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"objects",
         {R"({"event":"ready","udp_port":40000})", R"({"event":"datagram","hex":"00ff10","len":3})",
          R"({"n":3})", R"({"event":"call","fields":["cam",[1,2]],"len":123456})"}},
        {"numbers", {"1", "2", "3", "12345"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string first;
        std::vector<nlohmann::json> first_values, all_values;
        for (std::size_t i = 0; i < 3; ++i) {
            first += c.records[i] + "\n";
            first_values.push_back(nlohmann::json::parse(c.records[i]));
        }
        all_values = first_values;
        all_values.push_back(nlohmann::json::parse(c.records[3]));
        const std::string last = c.records[3] + "\n";
        for (std::size_t cut = 0; cut < last.size(); ++cut) {
            SCOPED_TRACE("record 4 cut after " + std::to_string(cut) + " bytes");
            EXPECT_EQ(ros_fixture::json_lines(first + last.substr(0, cut)), first_values);
            EXPECT_EQ(ros_fixture::json_lines(first + last), all_values);
        }
    }
}

// A whole line that does not parse is a record the coordinator got wrong: the read throws, naming
// the line, so the test that reads the records fails instead of missing one. The same text as
// the last line, without its line break, is still being written and is left for a later read.
TEST(JsonLines, AWholeLineThatDoesNotParseFailsTheRead) {
    const std::string before = R"({"event":"ready","udp_port":40000})";
    const std::string after = R"({"n":3})";
    const std::vector<nlohmann::json> first_value{nlohmann::json::parse(before)};
    const std::string bad_lines[] = {
        R"({"event":"call","service":"set_image")",  // a record cut short, then the next one
        "not json",
        R"({"a":1} {"b":2})",  // two records on one line
        "",
    };
    for (const std::string& bad : bad_lines) {
        SCOPED_TRACE("line \"" + bad + "\"");
        std::string parser_message;
        try {
            ADD_FAILURE() << "parses, as " << nlohmann::json::parse(bad).dump();
        } catch (const nlohmann::json::parse_error& e) {
            parser_message = e.what();
        }
        try {
            const auto values = ros_fixture::json_lines(before + "\n" + bad + "\n" + after + "\n");
            ADD_FAILURE() << "no throw; the read gave " << nlohmann::json(values).dump();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "record line 2 is not JSON: " + bad + " (" + parser_message + ")");
        }
        EXPECT_EQ(ros_fixture::json_lines(before + "\n" + bad), first_value);
    }
}

// The master's reply to getPid, read until the master closes or the read times out: a reply cut
// short names no process, though its last integer so far may be the status code or the pid cut
// short.
TEST(MasterPid, OnlyAWholeReplyNamesTheProcess) {
    const std::string body =
        "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value><array><data>\n"
        "<value><int>1</int></value>\n<value><string></string></value>\n<value><int>4242</int></value>\n"
        "</data></array></value>\n</param>\n</params>\n</methodResponse>\n";
    const std::string reply =
        "HTTP/1.0 200 OK\r\nServer: BaseHTTP/0.6 Python/3.8.10\r\nContent-type: text/xml\r\n"
        "Content-length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::size_t whole = reply.rfind('>') + 1;
    for (std::size_t cut = 0; cut < whole; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        EXPECT_EQ(ros_fixture::master_pid_in_reply(reply.substr(0, cut)), std::nullopt);
    }
    EXPECT_EQ(ros_fixture::master_pid_in_reply(reply), 4242);
}

}  // namespace
