/*
 * Checks that binding a server to a loopback port that a running one already holds returns an
 * error value of the HTTP kind, whose text gives the address and the system's reason.
 */
#include "frontdesk/server.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace frontdesk::testing {
namespace {

TEST(HttpServer, BindingATakenPortFailsWithAnHttpError) {
    Served served;
    orvale::asio::io_context io;
    auto [svc, rx] = FrontdeskService::create(FrontdeskConfig{}, "s", 10, "/orvale-events");
    auto r = HttpServer::bind(io, {orvale::asio::ip::make_address("127.0.0.1"), served.port()}, svc);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<HttpError>());
    EXPECT_EQ(r.error().to_text(),
              "binding 127.0.0.1:" + std::to_string(served.port()) + ": Address already in use");
}

}  // namespace
}  // namespace frontdesk::testing
