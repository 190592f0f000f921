// Streamed responses and cancellation.
#include "http/client_test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Drives streamed responses from a fake upstream and checks that data arrives while the body is
// still being sent, that a slow reader holds the sender back, and that failures and cancellation
// end the transfer. A stream comes from send_streaming, which finishes once the headers are in;
// next_chunk then gives one piece at a time, nullopt at the end, or throws hc::Error if the
// transfer breaks. The fakes and clients are locals of the tests and outlive the coroutines,
// because the io_context runs to its end first.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// A named coroutine: g++ 12 warns about lambda coroutines here (mismatched new/delete).
asio::awaitable<void> read_events(const hc::Client& client, const FakeUpstream& fake) {
    auto stream = co_await client.send_streaming(request_of("POST", fake.base_url() + "/start", "{}"));
    // The fake holds the first event back for 300 ms, so a zero here shows that send_streaming
    // returned on the headers alone.
    EXPECT_EQ(fake.body_bytes_sent(), 0u);
    EXPECT_EQ(stream.status, 200u);
    EXPECT_EQ(stream.header("content-type"), "text/event-stream");
    EXPECT_EQ(stream.effective_url, fake.base_url() + "/events");
    std::string all;
    int pieces = 0;
    while (auto chunk = co_await stream.next_chunk()) {
        all += *chunk;
        ++pieces;
    }
    EXPECT_EQ(all, "data: one\n\ndata: two\n\ndata: three\n\n");
    EXPECT_GE(pieces, 2);  // delivered as they came, not at the end
    // Asking again after the end must give nullopt once more, not an error or a wait.
    EXPECT_EQ(co_await stream.next_chunk(), std::nullopt);

    auto missing = co_await client.send_streaming(get(fake.base_url() + "/missing"));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(co_await missing.read_all(), "{\"error\":\"nope\"}");
}

TEST(HttpClientStreaming, EventsArriveInOrderAfterTheHeaders) {
    FakeUpstream fake;
    fake.on("POST", "/start", Reply::redirect(307, "/events"));
    auto sse = Reply::sse({"one", "two", "three"}, 20ms);
    sse.pieces[0].first = 300ms;  // the headers go out well before the first event
    fake.on("POST", "/events", sse);
    fake.on("GET", "/missing", Reply::json(404, "{\"error\":\"nope\"}"));
    hc::Client client;

    run(read_events(client, fake));
    // The three requests are /start, the redirected /events and /missing, in that order, which is
    // why the checks below look at index 1.
    auto seen = fake.wait_for_requests(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].path, "/events");
    EXPECT_EQ(seen[1].method, "POST");  // 307 keeps the method and body
    EXPECT_EQ(seen[1].body, "{}");
}

TEST(HttpClientStreaming, SlowConsumerPausesTheTransfer) {
    constexpr std::size_t SIZE = 96u << 20;
    FakeUpstream fake;
    fake.on("GET", "/big", [](const RecordedRequest&) {
        Reply r;
        r.body.resize(SIZE);
        // The period 251 shares no factor with a power of two, so a lost or repeated block shows
        // up. Dropping 65536 bytes, for example, shifts the pattern by 65536 % 251 = 25.
        for (std::size_t i = 0; i < SIZE; ++i) r.body[i] = static_cast<char>(i % 251);
        r.slow_bytes = 256u << 10;  // written as fast as the socket takes it, counted per slice
        return r;
    });
    hc::Client client;
    // The coroutine reads its captures through the lambda object. As a temporary of this full
    // expression the object lives until run() returns, which is long enough.
    run([&]() -> asio::awaitable<void> {
        auto stream = co_await client.send_streaming(get(fake.base_url() + "/big"));
        auto first = co_await stream.next_chunk();
        EXPECT_TRUE(first.has_value());
        co_await sleep(400ms);  // not reading: the client must stop taking data
        // Socket buffers and the client's queue hold some megabytes, far from all of it.
        EXPECT_LT(fake.body_bytes_sent(), SIZE / 2);
        // The first chunk is put back in front, because read_all gives only what has not been read
        // yet.
        std::string rest = *first + co_await stream.read_all();
        EXPECT_EQ(rest.size(), SIZE);
        bool intact = true;
        for (std::size_t i = 0; i < rest.size() && intact; ++i) intact = rest[i] == static_cast<char>(i % 251);
        EXPECT_TRUE(intact) << "body bytes out of order or damaged";
    }());
}

TEST(HttpClientStreaming, FailuresDuringTheBody) {
    FakeUpstream fake;
    auto reset = Reply::sse({"a", "b", "c", "d"}, 10ms);
    reset.reset = Reply::Reset::MidBody;
    fake.on("GET", "/reset", reset);
    fake.on("GET", "/endless", Reply::sse(std::vector<std::string>(100, "tick"), 50ms));

    struct Case { const char* path; std::optional<std::chrono::milliseconds> total; hc::Error::Kind kind; };
    for (auto c : std::initializer_list<Case>{{"/reset", std::nullopt, hc::Error::Kind::Other},
                                              {"/endless", 300ms, hc::Error::Kind::Timeout}}) {
        hc::ClientOptions options;
        // The total timeout also covers the body: /endless would take about 5 s at 50 ms an event,
        // so 300 ms runs out in the middle of it, well after the 200 and the first events.
        options.total_timeout = c.total;
        hc::Client client(options);
        run([&]() -> asio::awaitable<void> {
            auto stream = co_await client.send_streaming(get(fake.base_url() + c.path));
            EXPECT_EQ(stream.status, 200u);
            std::string got;
            try {
                while (auto chunk = co_await stream.next_chunk()) got += *chunk;
                ADD_FAILURE() << c.path << ": stream ended without an error";
            } catch (const hc::Error& e) {
                EXPECT_EQ(e.kind, c.kind) << c.path << ": " << e.what();
            }
            // An error must not swallow what came before it, so the text gathered up to the throw
            // has to start with a whole event prefix.
            EXPECT_TRUE(got.starts_with("data: ")) << c.path << ": data before the failure is delivered";
        }());
    }
}

TEST(HttpClientStreaming, CancellationAbortsTheTransfer) {
    FakeUpstream fake;
    // A body that would take 10 s; the fake notices the client's close at its next write.
    Reply stalled = Reply::text(200, std::string(500, 'z'));
    stalled.slow_bytes = 1;
    stalled.slow_every = 20ms;
    fake.on("GET", "/stalled", stalled);
    fake.on("GET", "/endless", Reply::sse(std::vector<std::string>(200, "tick"), 50ms));
    hc::Client client;

    // Through the awaiting coroutine's cancellation slot.
    {
        asio::io_context io;
        asio::cancellation_signal signal;
        std::exception_ptr outcome;
        // The slot is bound to the completion handler, and co_spawn passes a signal emitted on it
        // into the running coroutine. The handler only stores the exception, which is checked
        // after run() ends.
        asio::co_spawn(io, client.send(get(fake.base_url() + "/stalled")),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, hc::Response) { outcome = e; }));
        asio::steady_timer later(io, 200ms);
        // At 200 ms only about ten of the 500 bytes have been sent, so the signal falls in the
        // middle of the body.
        later.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
        io.run();
        try {
            // rethrow_exception must not be given a null pointer, so the test stops here if the
            // request ended without an error.
            ASSERT_TRUE(outcome);
            std::rethrow_exception(outcome);
        } catch (const hc::Error& e) {
            EXPECT_EQ(e.kind, hc::Error::Kind::Cancelled) << e.what();
        }
        EXPECT_TRUE(fake.wait_for_closed_connections(1));
    }

    // A read that loses a race, and a stream dropped half-way.
    run([&]() -> asio::awaitable<void> {
        auto stream = co_await client.send_streaming(get(fake.base_url() + "/endless"));
        EXPECT_TRUE((co_await stream.next_chunk()).has_value());
        // Events are 50 ms apart, so the 1 ms sleep nearly always wins and the pending read is
        // cancelled. If a chunk does arrive first, the index is 0 and the check below is skipped.
        auto raced = co_await (stream.next_chunk() || sleep(1ms));
        if (raced.index() == 1) {
            EXPECT_THROW(co_await stream.next_chunk(), hc::Error);  // the transfer is gone
        }
        // This stream is still being sent when the coroutine ends, so its destructor has to close
        // the connection.
        auto dropped = co_await client.send_streaming(get(fake.base_url() + "/endless"));
        EXPECT_TRUE((co_await dropped.next_chunk()).has_value());
    }());
    // The three closed connections are the cancelled send, the raced stream and the dropped one.
    EXPECT_TRUE(fake.wait_for_closed_connections(3));
}

}  // namespace
}  // namespace velmor::testing
