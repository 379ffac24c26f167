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

}  // namespace
