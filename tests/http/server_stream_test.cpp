// Streamed answers and concurrency: file ranges, server-sent events, websockets, blocking().
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/http.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

namespace velmor::http {
namespace {

using namespace std::chrono_literals;

// Tests streamed answers and slow work: file ranges, server-sent events, websockets and
// blocking(). Each test runs a TestServer and talks to it through client helpers. The FileRanges
// fixture supplies a temporary file with known bytes, so a partial answer can be compared with a
// slice of the same content. Where a handler and the test thread must agree on timing or pass a
// result, they share a promise. The helper below suspends its coroutine on a timer, which leaves
// the I/O thread free in the meantime.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

class FileRanges : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side from sharing one file.
        path_ = std::filesystem::temp_directory_path() / ("velmor-range-" + std::to_string(::getpid()) + ".bin");
        // Letters repeat every 26 bytes, so a slice that starts a few bytes off differs from the
        // expected one: offset 10 is `k`, offset 11 is `l`.
        for (int i = 0; i < 1000; ++i) content_.push_back(static_cast<char>('a' + i % 26));
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(path_, std::ios::binary) << content_;
    }
    void TearDown() override { std::filesystem::remove(path_); }
    std::filesystem::path path_;
    std::string content_;
};

TEST_F(FileRanges, FullPartialSuffixUnsatisfiableAndHead) {
    // A lambda cannot capture a member by name, so the handler gets its own copy of the path and
    // does not depend on the fixture.
    auto p = path_;
    testing::TestServer server(Router().get("/f", [p](Request& req) -> asio::awaitable<Response> {
        co_return file(req, p, "application/octet-stream");
    }));
    struct Case {
        const char* range;
        unsigned status;
        const char* content_range;
        std::size_t first, length;
    };
    // Both ends of a range count, so 10-19 is 10 bytes. `-5` means the last five, from 1000 - 5 =
    // 995. An end beyond the file is cut to 999, and a suffix longer than the file gives all of
    // it. A start at 1000 lies past the last byte and `-0` asks for nothing, so both get 416.
    // Several ranges or another unit are ignored, and the whole file goes out with 200.
    for (auto c : std::initializer_list<Case>{
             {nullptr, 200, nullptr, 0, 1000},
             {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
             {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
             {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
             {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
             {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
             {"bytes=1000-", 416, "bytes */1000", 0, 0},
             {"bytes=-0", 416, "bytes */1000", 0, 0},
             {"bytes=0-1,5-6", 200, nullptr, 0, 1000},
             {"items=0-1", 200, nullptr, 0, 1000},
         }) {
        Headers h;
        if (c.range) h.add("Range", c.range);
        auto r = testing::get(server.base_url() + "/f", h);
        const char* label = c.range ? c.range : "(none)";
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.headers.get("accept-ranges"), "bytes") << label;
        if (c.content_range) EXPECT_EQ(r.headers.get("content-range"), c.content_range) << label;
        else EXPECT_FALSE(r.headers.has("content-range")) << label;
        // The 416 cases have length 0, so this line also demands an empty body from them.
        EXPECT_EQ(r.body, content_.substr(c.first, c.length)) << label;
    }
    auto head = testing::request("HEAD", server.base_url() + "/f");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.headers.get("content-length"), "1000");
    EXPECT_EQ(head.body, "");
}

TEST_F(FileRanges, LargeFileStreamsWhole) {
    // The extra 17 bytes keep the size off a round buffer boundary, so the last piece is a short
    // one. The fill repeats every 251 bytes, a prime, so blocks of a power-of-two size differ from
    // their neighbours and a swapped or repeated one shows up.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << big;
    auto p = path_;
    testing::TestServer server(Router().get("/f", [p](Request& req) -> asio::awaitable<Response> {
        co_return file(req, p, "application/octet-stream");
    }));
    auto r = testing::get(server.base_url() + "/f");
    EXPECT_EQ(r.body.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(r.body == big);
}

TEST(Sse, EventsInOrderThenEnd) {
    testing::TestServer server(Router().get("/events", [](Request&) -> asio::awaitable<Response> {
        co_return sse([](SseStream& s) -> asio::awaitable<void> {
            // Named events: g++ 12 miscompiles a braced temporary inside co_await.
            SseEvent progress{"progress", "10", "1"}, lines{"", "line one\nline two", ""},
                done{"done", "{\"ok\":true}", "3"};
            co_await s.send(progress);
            co_await s.send(lines);
            co_await s.send(done);
        });
    }));
    // Ten is more than the three events sent, so reading goes on to the end of the stream and
    // `ended` can be checked.
    auto r = testing::read_sse(server.base_url() + "/events", 10, 5s);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("content-type"), "text/event-stream");
    EXPECT_EQ(r.headers.get("cache-control"), "no-cache");
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[0].event, "progress");
    EXPECT_EQ(r.events[0].id, "1");
    // The event format carries one text line per data field, so the newline has to be split by the
    // sender and joined again by the client.
    EXPECT_EQ(r.events[1].data, "line one\nline two");
    EXPECT_EQ(r.events[2].data, "{\"ok\":true}");
    EXPECT_TRUE(r.ended);
}

TEST(Sse, KeepAliveCommentsWhileIdle) {
    testing::TestServer server(Router().get("/idle", [](Request&) -> asio::awaitable<Response> {
        co_return sse(
            [](SseStream& s) -> asio::awaitable<void> {
                // The handler sends nothing itself, so whatever the client sees comes from the 30
                // ms keep-alive. The loop lasts at most 200 * 20 ms = 4 s and ends sooner once the
                // stream is closed.
                for (int i = 0; i < 200 && !s.closed(); ++i) co_await sleep_for(20ms);
            },
            SseKeepAlive{30ms, ""});
    }));
    auto r = testing::read_sse(server.base_url() + "/idle", 1, 5s, 2);
    ASSERT_GE(r.comments.size(), 2u);
    EXPECT_EQ(r.comments[0], "");
    EXPECT_TRUE(r.events.empty());
}

TEST(Sse, SendReportsAGoneClient) {
    auto gone = std::make_shared<std::promise<int>>();
    auto result = gone->get_future();
    testing::TestServer server(Router().get("/stream", [gone](Request&) -> asio::awaitable<Response> {
        co_return sse([gone](SseStream& s) -> asio::awaitable<void> {
            // Sends can still succeed for a while after the client has left, so the loop keeps
            // trying, for about 500 * 10 ms = 5 s at most. The value passed on is the index of the
            // first failed send, or -1 if all of them succeeded.
            for (int i = 0; i < 500; ++i) {
                SseEvent tick{"tick", std::to_string(i), ""};
                if (!co_await s.send(tick)) {
                    gone->set_value(i);
                    co_return;
                }
                co_await sleep_for(10ms);
            }
            gone->set_value(-1);
        });
    }));
    auto r = testing::read_sse(server.base_url() + "/stream", 2, 5s);
    EXPECT_EQ(r.events.size(), 2u);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    // The client received ticks 0 and 1, so the earliest send that can fail is number 2. The -1 of
    // a run without failure is caught here too.
    EXPECT_GE(result.get(), 2);
}

TEST(WebSocketRoute, EchoesAndRefusesPlainRequests) {
    testing::TestServer server(Router().get("/ws", [](Request& req) -> asio::awaitable<Response> {
        // The handler ends when read() yields no message, since the empty optional stops the loop.
        co_return websocket(req, [](WebSocket& ws) -> asio::awaitable<void> {
            while (auto msg = co_await ws.read()) co_await ws.send_text("echo:" + *msg);
        });
    }));
    {
        testing::WsClient client("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
        ASSERT_TRUE(client.send("hi"));
        EXPECT_EQ(client.receive(), "echo:hi");
        ASSERT_TRUE(client.send("again"));
        EXPECT_EQ(client.receive(), "echo:again");
        client.close();
    }
    // An ordinary GET carries no upgrade headers, so the same route refuses it.
    auto plain = testing::get(server.base_url() + "/ws");
    EXPECT_EQ(plain.status, 400u);
}

TEST(Blocking, PoolWorkDoesNotStallTheIoThreadAndPropagatesErrors) {
    auto release = std::make_shared<std::promise<void>>();
    // A shared_future can be copied into the handler and from there into each job, which a plain
    // future does not allow.
    std::shared_future<void> gate = release->get_future().share();
    testing::TestServer server(
        App(Router()
                .get("/slow",
                     [gate](Request&) -> asio::awaitable<Response> {
                         // Named: g++ 12 destroys an owning temporary in a co_await twice.
                         auto job = [gate] {
                             // The time cap lets the job end even without a release, so a failing
                             // test does not hang.
                             gate.wait_for(10s);
                             return std::this_thread::get_id();
                         };
                         auto id = co_await blocking(std::move(job));
                         // After the co_await the coroutine is back on its own executor, so this
                         // id is that of the I/O thread, and a different one shows that the job
                         // ran elsewhere.
                         co_return text(200, id == std::this_thread::get_id() ? "same thread" : "pool");
                     })
                .get("/fast", [](Request&) -> asio::awaitable<Response> { co_return text(200, "fast"); })
                .get("/fails", [](Request&) -> asio::awaitable<Response> {
                    try {
                        // The exception is thrown on a pool thread and has to surface at the
                        // co_await, where the handler can catch it by type.
                        co_await blocking([]() -> int { throw std::runtime_error("pool error"); });
                    } catch (const std::runtime_error& e) {
                        co_return text(200, e.what());
                    }
                    co_return text(200, "no error");
                })),
        {}, 1);  // one I/O thread: a blocked one would stall /fast
    auto slow = std::async(std::launch::async, [&] { return testing::get(server.base_url() + "/slow"); });
    EXPECT_EQ(testing::get(server.base_url() + "/fast").body, "fast");
    EXPECT_EQ(testing::get(server.base_url() + "/fails").body, "pool error");
    // Released after /fast and /fails have answered, so both had to be served without waiting for
    // the gate to open.
    release->set_value();
    EXPECT_EQ(slow.get().body, "pool");
}

}  // namespace
}  // namespace velmor::http
