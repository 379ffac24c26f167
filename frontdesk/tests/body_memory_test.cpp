// What request bodies count against the body memory: the storage they actually hold.
#include "lowlevel/body_memory.h"

#include <gtest/gtest.h>

namespace frontdesk::detail {
namespace {

TEST(GrowBody, CountsTheStorageTheBodyHolds) {
    orvale::asio::io_context io;
    struct Case {
        const char* what;
        std::size_t piece;  // bytes that arrive at a time
        std::size_t total;  // bytes of the whole body
        std::size_t limit;  // the most the storage grows to
    };
    const Case cases[] = {
        {"one byte at a time", 1, 5000, 1 << 20},
        {"pieces of a read", 16 * 1024, 1 << 20, (1 << 20) + 4096},
        {"odd pieces", 1000, 300 * 1000, 1 << 20},
        {"pieces up to a declared length", 7000, 100 * 1000, 100 * 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BodyMemory memory(std::make_shared<MemoryReturn>(io.get_executor()), 64 << 20, 0);
        BodyMemory::Hold hold;
        memory.begin(hold, "127.0.0.1");
        std::string body;
        for (std::size_t got = 0; got < c.total; got += c.piece) {
            const std::size_t n = std::min(c.piece, c.total - got);
            ASSERT_TRUE(grow_body(body, n, c.limit, memory, hold));
            body.append(n, 'x');
            // A short string keeps its characters inside itself; a longer one holds its capacity
            // and a terminating zero.
            const std::size_t storage = body.capacity() > std::string().capacity() ? body.capacity() + 1 : 0;
            ASSERT_EQ(hold.total(), storage) << "after " << body.size() << " bytes";
            ASSERT_EQ(memory.held(), hold.total());
        }
        if (c.total == c.limit) {
            EXPECT_EQ(body.capacity(), c.limit) << "a declared length is not exceeded";
        }
        memory.end(hold);
        EXPECT_EQ(memory.held(), 0u);
    }
}

}  // namespace
}  // namespace frontdesk::detail
