/*
 * Pins down runtime target parsing, copied application state, the log ring, the async read-write
 * lock and the error type's JSON body. The coroutine tests spawn work on a local io_context and
 * drive it from the test thread, so a coroutine advances only inside run() or poll(). Their
 * lambdas capture locals by reference, and each test therefore runs its context before those
 * locals go away.
 */
#include "server/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <regex>

#include "server/runtime_target.hpp"
#include "server/utils/error.hpp"

using namespace velmor::server;

TEST(RuntimeTarget, ReadsTrimmedExactText) {
    struct Case {
        const char* raw;
        const char* target;
    };
    // Surrounding white space is trimmed, then the text must match exactly, case and hyphens
    // included. "SERVER-API", "server_api" and blank text therefore all end up as the default,
    // desktop-tauri-auth.
    for (auto [raw, target] : std::initializer_list<Case>{
             {"server-api", "server-api"},
             {"  server-api\n", "server-api"},
             {"desktop-legacy", "desktop-legacy"},
             {"SERVER-API", "desktop-tauri-auth"},
             {"server_api", "desktop-tauri-auth"},
             {"", "desktop-tauri-auth"},
             {"   ", "desktop-tauri-auth"},
             {"desktop-tauri-auth", "desktop-tauri-auth"},
         }) {
        EXPECT_EQ(runtime_target::as_str(runtime_target::from_text(raw)), target) << '"' << raw << '"';
    }
    // Cleared so that the caller's environment cannot decide the result. The variable stays unset
    // for the rest of the process.
    unsetenv("VELMOR_RUNTIME_TARGET");
    EXPECT_EQ(runtime_target::from_env(), ServerRuntimeTarget::DesktopTauriAuth);
}

TEST(AppState, ClonesShareConfigurationAndRings) {
    AppState a(Config{}, "/tmp/data");
    AppState b = a;
    EXPECT_EQ(a.server_logs->size(), 0u);
    EXPECT_EQ(a.comfy_logs->size(), 0u);

    boost::asio::io_context io;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        {
            // The inner block ends the write guard's life before the read below, which would
            // otherwise wait on a guard held by this same coroutine.
            auto w = co_await b.config->write();
            w->comfyui_url = "http://127.0.0.1:9000";
        }
        auto r = co_await a.config->read();
        EXPECT_EQ(r->comfyui_url, "http://127.0.0.1:9000");
        auto slot = co_await a.comfy_process->lock();
        EXPECT_FALSE(slot->has_value());
    }, boost::asio::detached);
    io.run();

    // Written through one copy and read through the other. The pattern checks the shape of the
    // time prefix, not its value, and shows that the line's own newline is kept.
    b.add_server_log("hello\n");
    auto lines = a.server_logs->snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\] hello\n)"))) << lines[0];
}

TEST(AppState, RingKeepsNewestLinesAndCountsEveryLineFiled) {
    state::LogRing ring;
    // Pushes "0" to "2000", one more than the ring holds, so "0" is dropped while the total still
    // counts it.
    for (int i = 0; i < 2001; ++i) ring.push(std::to_string(i));
    EXPECT_EQ(ring.size(), 2000u);
    auto all = ring.since(0);
    EXPECT_EQ(all.total, 2001u);
    ASSERT_EQ(all.lines.size(), 2000u);
    EXPECT_EQ(all.lines.front(), "1");
    // Positions count from the first line ever pushed, not from the oldest one kept: 1999 yields
    // lines "1999" and "2000". A position at or past the total yields nothing.
    auto tail = ring.since(1999);
    ASSERT_EQ(tail.lines.size(), 2u);
    EXPECT_EQ(tail.lines[0], "1999");
    EXPECT_TRUE(ring.since(2001).lines.empty());
    EXPECT_TRUE(ring.since(99999).lines.empty());
}

TEST(AsyncLock, WriterWaitsForReaderAndLaterReadersQueueBehindIt) {
    AsyncRwLock<int> lock(0);
    boost::asio::io_context io;
    std::vector<std::string> order;
    auto first = lock.try_read();
    ASSERT_TRUE(first);
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        auto w = co_await lock.write();
        order.push_back("writer");
        *w = 1;
    }, boost::asio::detached);
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        // Could share the lock with the reader already holding it, but has to queue behind the
        // waiting writer.
        auto r = co_await lock.read();
        order.push_back("reader saw " + std::to_string(*r));
    }, boost::asio::detached);
    // Lets both coroutines start and reach their waits, then returns without blocking while the
    // first guard is still held.
    io.poll();
    EXPECT_TRUE(order.empty());
    first.reset();
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader saw 1"}));
}

TEST(AppErrorTest, BodyHasFiveMembersInOrder) {
    EXPECT_EQ(AppError::bad_request("boom").body(),
              R"({"code":null,"details":null,"error":"boom","hint":null,"user_message":null})");
    auto e = AppError::with_hint("M", "H", 409);
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.body(), R"({"code":null,"details":null,"error":"M","hint":"H","user_message":null})");
    // A repeated setter replaces the earlier value, and an empty string is kept as "" instead of
    // turning into null.
    auto coded = AppError::internal("").with_code("a").with_code("b").with_user_message("u1").with_user_message("");
    EXPECT_EQ(coded.status(), 500);
    EXPECT_EQ(coded.body(), R"({"code":"b","details":null,"error":"","hint":null,"user_message":""})");
    AppError esc = AppError::not_found("q\"\\\n\x01");
    EXPECT_EQ(esc.status(), 404);
    EXPECT_EQ(esc.body(), R"({"code":null,"details":null,"error":"q\"\\\n\u0001","hint":null,"user_message":null})");
    EXPECT_STREQ(AppError::new_("text", 418).what(), "text");
}

TEST(AppErrorTest, ConvertsIoAndJsonErrors) {
    auto io = AppError::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(io.status(), 500);
    EXPECT_EQ(io.message(), "No such file or directory");
    auto js = AppError::from_json(std::runtime_error("expected value at line 1 column 1"));
    EXPECT_EQ(js.status(), 400);
    EXPECT_EQ(js.message(), "JSON 解析错误: expected value at line 1 column 1");
}
