// POST /callback: body shapes, listeners, and the answer that waits for delivery.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace frontdesk::testing {
namespace {

using ::testing::HasSubstr;

// One body and what must come of it. The defaults of `name` and `args` serve the refused cases,
// which have no callback to compare; an empty `args` in an accepted case skips the comparison of
// the arguments.
struct BodyCase {
    const char* what;
    std::string body;
    int status;
    const char* name = "";
    const char* args = "null";  // the args as compact JSON
};

TEST(Callbacks, BodiesAreDecodedOrRefused) {
    Served served;
    auto [cookie, key] = served.new_session();
    // The nesting cases sit on either side of a limit of 64 levels: the outer object is one, so 63
    // arrays inside it just fit and 64 do not. The body with a NUL is built with an explicit
    // length, because the string would otherwise end at that byte and look valid.
    const BodyCase cases[] = {
        {"object", R"({"name":"reset_background","args":null})", 200, "reset_background", "null"},
        {"args first, extra member", R"({"args":[1,2],"extra":5,"name":"x"})", 200, "x", "[1,2]"},
        {"array of two", R"(["to_camera",{"SetGain":1}])", 200, "to_camera", R"({"SetGain":1})"},
        {"surrounded by whitespace", " \t\r\n{\"name\":\"a\",\"args\":true}\n ", 200, "a", "true"},
        {"followed by a line feed", "{\"name\":\"a\",\"args\":\"s\"}\n", 200, "a", "\"s\""},
        {"repeated key inside args", R"({"name":"a","args":{"k":1,"k":2}})", 200, "a", R"({"k":2})"},
        {"empty", "", 400},
        {"whitespace only", "  \n", 400},
        {"trailing character", R"({"name":"a","args":1}x)", 400},
        {"two values", R"({"name":"a","args":1} {})", 400},
        {"missing args", R"({"name":"a"})", 400},
        {"missing name", R"({"args":1})", 400},
        {"name twice", R"({"name":"a","name":"b","args":1})", 400},
        {"args twice", R"({"name":"a","args":1,"args":2})", 400},
        {"name a number", R"({"name":1,"args":1})", 400},
        {"array of one", R"(["a"])", 400},
        {"array of three", R"(["a",1,2])", 400},
        {"a string", R"("a")", 400},
        {"not UTF-8", "{\"name\":\"\xff\",\"args\":1}", 400},
        {"args at the nesting limit",
         R"({"name":"a","args":)" + std::string(63, '[') + std::string(63, ']') + "}", 200, "a", ""},
        {"args one level too deep",
         R"({"name":"a","args":)" + std::string(64, '[') + std::string(64, ']') + "}", 400},
        {"NUL and more after the value", std::string("{\"name\":\"a\",\"args\":1}\0{\"x\":2}", 30), 400},
        {"leading byte-order mark", "\xEF\xBB\xBF{\"name\":\"a\",\"args\":1}", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogRecorder rec;
        // Refusals from one address stop being logged after a few, so sharing one would lose the
        // records that the later cases look for.
        const std::string from = fresh_peer();
        auto r = request_from(from, served.port(), "POST", "/callback", {cookie}, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, "");
        // No wait is needed: the answer comes only after delivery, so once it has been read the
        // callback is already in the listener's queue. Taking it here also leaves the queue empty
        // for the next case.
        auto got = served.listeners[0].try_recv();
        if (c.status == 200) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->callback.name, c.name);
            if (*c.args) {
                EXPECT_EQ(got->callback.args.dump(), c.args);
            }
            EXPECT_EQ(got->session_key, key);
            EXPECT_EQ(got->peer, from);
        } else {
            // A refused body must reach no listener and leave exactly one record at error level.
            EXPECT_FALSE(got);
            auto errors = rec.matching("Failed parsing JSON to WireCallbackData: ");
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].level, spdlog::level::err);
        }
    }
}

TEST(Callbacks, ParseErrorNamesLineAndColumn) {
    Served served;
    auto [cookie, key] = served.new_session();
    LogRecorder rec;
    request(served.port(), "POST", "/callback", {cookie}, "{\n  \"name\": x}");
    auto errors = rec.matching("Failed parsing JSON to WireCallbackData: ");
    ASSERT_EQ(errors.size(), 1u);
    // Counted from 1: on the second line two spaces, the six characters of "name" with its quotes,
    // the colon and a space fill columns 1 to 10, so the stray x is at 11.
    EXPECT_THAT(errors[0].text, HasSubstr("line 2, column 11"));
}

TEST(Callbacks, VeryDeepBodyIsRefusedAndTheServerGoesOn) {
    // About 180 kB, well under the body limit; copying such a value overflowed the stack.
    Served served;
    auto [cookie, key] = served.new_session();
    LogRecorder rec;
    const std::string deep = std::string(90'000, '[') + std::string(90'000, ']');
    auto r = request(served.port(), "POST", "/callback", {cookie}, deep);
    EXPECT_EQ(r.status, 400);
    auto errors = rec.matching("Failed parsing JSON to WireCallbackData: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0].text, HasSubstr("nesting deeper than 64 levels"));
    // Nothing was delivered, and the same session can still post a valid callback afterwards.
    EXPECT_FALSE(served.listeners[0].try_recv());
    EXPECT_EQ(request(served.port(), "POST", "/callback", {cookie}, R"({"name":"a","args":null})").status,
              200);
}

TEST(Callbacks, RefusalRecordsShowWhatThePeerSentCut) {
    Served served;
    auto [cookie, key] = served.new_session();
    const std::string a127(127, 'a');
    const std::string a128(128, 'a');
    // Both records show 128 bytes of what was sent, then the full length. In the first the opening
    // quote is one of them, leaving 127 letters; its length of 1000009 is the quote, the million
    // letters and 8 characters for the control character written as <U+0001>. The column is
    // 1000010 because 9 characters precede the letters. In the second the quotes stand outside the
    // cut, so 128 letters are shown.
    const struct {
        const char* what;
        std::string body;
        std::string record;
    } cases[] = {
        {"a megabyte-long string with a control character",
         "{\"name\":\"" + std::string(1'000'000, 'a') + "\x01\"}",
         "Failed parsing JSON to WireCallbackData: [json.exception.parse_error.101] parse error at line 1, "
         "column 1000010: syntax error while parsing value - invalid string: control character U+0001 (SOH) "
         "must be escaped to \\u0001; last read: '\"" +
             a127 + "... (1000009 bytes)'"},
        {"a megabyte-long string alone", "\"" + std::string(1'000'000, 'a') + "\"",
         "Failed parsing JSON to WireCallbackData: invalid type: string \"" + a128 +
             "\"... (1000000 bytes), expected struct WireCallbackData"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogRecorder rec;
        EXPECT_EQ(request_from(fresh_peer(), served.port(), "POST", "/callback", {cookie}, c.body).status,
                  400);
        auto errors = rec.matching("Failed parsing JSON to WireCallbackData: ");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text, c.record);
    }
}

TEST(Callbacks, RepeatedRefusalsOfOnePeerAreCountedAndSummarised) {
    Served served;
    auto [cookie, key] = served.new_session();
    LogRecorder rec;
    // The body "x" is not JSON, so each of these is a parse failure, although the session is
    // valid.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(request_from("127.0.0.7", served.port(), "POST", "/callback", {cookie}, "x").status, 400);
    // Refusals of every kind count together.
    EXPECT_EQ(request_from("127.0.0.7", served.port(), "POST", "/callback", {}, "x").status, 400);
    // Five records are written for the address and the other 35 parse failures are only counted.
    // The request without a cookie is the 41st refusal, so it is not logged either, although it is
    // the first of its kind.
    EXPECT_EQ(rec.matching("Failed parsing JSON to WireCallbackData: ").size(), 5u);
    EXPECT_TRUE(rec.matching("no client key in callback").empty());
    // Another address has a count of its own.
    EXPECT_EQ(request_from("127.0.0.8", served.port(), "POST", "/callback", {}, "x").status, 400);
    EXPECT_EQ(rec.matching("no client key in callback").size(), 1u);
    // The summary waits for the interval to end; a refusal from another address before that does
    // not bring it out.
    EXPECT_TRUE(rec.matching(" more refusals from ").empty());

    // Once the interval is over, the next refusal brings the count of those not logged.
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(request_from("127.0.0.8", served.port(), "POST", "/callback", {}, "x").status, 400);
    auto summaries = rec.matching(" more refusals from ");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].text, "36 more refusals from 127.0.0.7 in 10 s were not logged");
    EXPECT_EQ(summaries[0].level, spdlog::level::warn);
    EXPECT_EQ(summaries[0].target, "frontdesk::lowlevel");
    // The address is logged again.
    EXPECT_EQ(request_from("127.0.0.7", served.port(), "POST", "/callback", {cookie}, "x").status, 400);
    // The five from before and the one just sent, since the count of the address has started
    // afresh.
    EXPECT_EQ(rec.matching("Failed parsing JSON to WireCallbackData: ").size(), 6u);
}

TEST(Callbacks, ListenerThatWentAwayIsDroppedOthersStillReceive) {
    Served::Options o;
    o.callback_listeners = 2;
    Served served(o);
    auto [cookie, key] = served.new_session();
    served.on_loop([&] { served.listeners[0].reset(); });
    LogRecorder rec;
    auto r =
        request(served.port(), "POST", "/callback", {cookie}, R"({"name":"reset_background","args":null})");
    // A listener that is gone does not fail the request; it costs one warning, and the remaining
    // listener is still served.
    EXPECT_EQ(r.status, 200);
    auto warns = rec.matching("when sending callback reset_background, error: ");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, spdlog::level::warn);
    // This also takes the first callback out of the queue, so that the next receive below can only
    // yield "again".
    EXPECT_TRUE(served.listeners[1].try_recv());

    // The failed delivery removed the listener from the list, so a second callback must not warn
    // again.
    rec.clear();
    EXPECT_EQ(request(served.port(), "POST", "/callback", {cookie}, R"(["again",null])").status, 200);
    EXPECT_TRUE(rec.matching("when sending callback").empty());
    EXPECT_EQ(served.listeners[1].try_recv()->callback.name, "again");
}

TEST(Callbacks, TheNameOfACallbackNoListenerTookIsLoggedCut) {
    Served served;
    auto [cookie, key] = served.new_session();
    served.on_loop([&] { served.listeners[0].reset(); });
    LogRecorder rec;
    // The name as JSON escapes it: an escape sequence that sets a terminal's title.
    const std::string name = "\\u001b]0;x\\u0007" + std::string(5000, 'n');
    EXPECT_EQ(request(served.port(), "POST", "/callback", {cookie}, "[\"" + name + "\",null]").status, 200);
    auto warns = rec.matching("when sending callback ");
    ASSERT_EQ(warns.size(), 1u);
    // The cut counts the decoded bytes, not their escaped form: the escape character, "]0;x" and
    // the bell are 6 bytes, so 122 letters fill up the 128 shown, and the whole name is 6 + 5000 =
    // 5006 bytes. Control characters must appear escaped, or the log line could drive the terminal
    // that displays it.
    EXPECT_EQ(warns[0].text, "when sending callback \\u{1b}]0;x\\u{7}" + std::string(122, 'n') +
                                 "... (5006 bytes), error: channel closed");
}

TEST(Callbacks, WithoutListenersTheAnswerIs200AndNothingIsLogged) {
    Served::Options o;
    o.callback_listeners = 0;
    Served served(o);
    auto [cookie, key] = served.new_session();
    LogRecorder rec;
    EXPECT_EQ(request(served.port(), "POST", "/callback", {cookie}, R"(["x",null])").status, 200);
    // Records below warning level are allowed; having no listener is a normal state, not a failed
    // delivery.
    for (const auto& l : rec.lines()) EXPECT_LT(l.level, spdlog::level::warn) << l.text;
}

TEST(Callbacks, AnswerWaitsUntilAFullListenerTakesTheCallback) {
    Served::Options o;
    o.listener_capacity = 1;
    Served served(o);
    auto [cookie, key] = served.new_session();
    // The first fills the listener's buffer; the second waits for room, without holding up
    // the loop: other requests are still served meanwhile.
    EXPECT_EQ(request(served.port(), "POST", "/callback", {cookie}, R"(["first",1])").status, 200);
    Client waiting(served.port());
    waiting.send_request("POST", "/callback", {cookie}, R"(["second",2])");
    // Status 0 stands for no answer within the 300 ms: the second callback has no room yet, so its
    // request stays open.
    EXPECT_EQ(waiting.read_response(300ms).status, 0);
    EXPECT_EQ(request(served.port(), "GET", "/index.html").status, 200);

    // Taking the first callback frees the single slot, which lets the second in and so releases
    // the waiting answer.
    auto first = served.listeners[0].recv_for(2s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->callback.name, "first");
    EXPECT_EQ(waiting.read_response().status, 200);
    auto second = served.listeners[0].recv_for(2s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->callback.name, "second");
}

TEST(Callbacks, ListenerAddedThroughOneCopyHearsEveryConnection) {
    Served::Options o;
    o.callback_listeners = 0;
    Served served(o);
    // Registered through the fixture's own copy after the server took its copy.
    auto rx = served.service->add_callback_listener(10);
    auto [cookie, key] = served.new_session();
    for (int i = 0; i < 3; ++i) {
        // A new connection each time, to show that the listener is not tied to one. Each answer is
        // read before the next post, which fixes the order checked below.
        Client c(served.port());
        c.send_request("POST", "/callback", {cookie}, "[\"n" + std::to_string(i) + "\",null]");
        EXPECT_EQ(c.read_response().status, 200);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.try_recv()->callback.name, "n" + std::to_string(i));
}

TEST(Callbacks, ConcurrentPostsAreDeliveredOneAtATime) {
    Served::Options o;
    o.listener_capacity = 1;
    Served served(o);
    auto [cookie, key] = served.new_session();
    constexpr int kPosts = 8;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kPosts; ++i) {
        clients.push_back(std::make_unique<Client>(served.port()));
        // All are sent without reading any answer. With room for one callback, the others have to
        // wait their turn until the loop below takes them.
        clients.back()->send_request("POST", "/callback", {cookie}, "[\"p\"," + std::to_string(i) + "]");
    }
    std::vector<int> seen;
    for (int i = 0; i < kPosts; ++i) {
        auto got = served.listeners[0].recv_for(5s);
        ASSERT_TRUE(got);
        seen.push_back(got->callback.args.get<int>());
    }
    // Read only after all callbacks were taken; reading earlier would block on a request still
    // waiting for room.
    for (auto& c : clients) EXPECT_EQ(c->read_response().status, 200);
    // The order between separate connections is not fixed, so the test sorts and then checks that
    // 0 to 7 each arrived exactly once.
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < kPosts; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace frontdesk::testing
