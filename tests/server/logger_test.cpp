/*
 * Checks what a log call leaves behind on stdout and in the ring of lines that the server state
 * keeps. A line is printed and also sent on a channel, and forward_logs moves lines from a
 * subscription into that ring. Logging is installed once per process and shared between tests,
 * while the lag and wake-up tests build a channel of their own and need no install.
 */
#include "server/logger.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <regex>
#include <spdlog/spdlog.h>
#include <thread>

#include "server/state.hpp"

using namespace velmor::server;
namespace asio = boost::asio;

namespace {
void ensure_logging() {
    // The static's initialiser runs on the first call alone, so tests can share the install in any
    // order; a second install ends the process.
    static bool done = [] { logger::init_logging(); return true; }();
    (void)done;
}
}  // namespace

TEST(Logger, LineFormatAndLevelFilter) {
    ensure_logging();
    testing::internal::CaptureStdout();
    SPDLOG_DEBUG("hidden debug line");
    SPDLOG_WARN("[Velmor] careful {}", 7);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("hidden debug line"), std::string::npos);
    // regex_match must cover the whole capture, which also proves that nothing but the warning was
    // printed.
    std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN velmor(::\w+)*: \S*logger_test\.cpp:\d+: \[Velmor\] careful 7\n)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Logger, OnlyLinesAfterSubscribingReachTheRingWithUtf8Repaired) {
    ensure_logging();
    SPDLOG_INFO("before subscribing");
    auto receiver = logger::get_log_sender().subscribe();
    testing::internal::CaptureStdout();
    SPDLOG_INFO("bad \xff bytes");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("bad \xff bytes"), std::string::npos);

    AppState state(Config{}, "/tmp");
    asio::io_context io;
    asio::co_spawn(io, logger::forward_logs(std::move(receiver), state), asio::detached);
    io.run_for(std::chrono::milliseconds(50));
    auto lines = state.server_logs->snapshot();
    ASSERT_EQ(lines.size(), 1u);
    // The byte FF is never valid UTF-8; the ring holds U+FFFD (EF BF BD) in its place, while
    // stdout keeps the raw byte.
    EXPECT_NE(lines[0].find("bad \xEF\xBF\xBD bytes\n"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("before subscribing"), std::string::npos);
}

TEST(Logger, LaggingSubscriberIsToldHowManyLinesItLost) {
    logger::LogChannel channel;
    auto rx = channel.subscribe();
    for (int i = 0; i < 105; ++i) channel.send("line " + std::to_string(i));
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->line);
    EXPECT_EQ(first->lagged, 5u);
    auto next = rx.try_recv();
    ASSERT_TRUE(next && next->line);
    EXPECT_EQ(*next->line, "line 5");
}

TEST(Logger, ReceiverWakesWhenALineArrivesFromAnotherThread) {
    logger::LogChannel channel;
    auto rx = channel.subscribe();
    asio::io_context io;
    std::string got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto r = co_await rx.recv();
        got = r.line.value_or("");
    }, asio::detached);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        channel.send("hello");
    });
    // Five seconds is a ceiling: run_for returns once the coroutine has finished.
    io.run_for(std::chrono::seconds(5));
    sender.join();
    EXPECT_EQ(got, "hello");
}

TEST(Logger, FieldsEscapeControlCharacters) {
    EXPECT_EQ(logger::with_fields("failed", {{"error", "a\nforged INFO line"}, {"caller", "velmor_auth"}}),
              "failed error=a\\nforged INFO line caller=velmor_auth");
}

TEST(LoggerDeathTest, SecondInstallStopsTheProcess) {
    // The threadsafe style starts the test binary afresh for the child, so an install made earlier
    // in this process does not make the first call fail.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT({ logger::init_logging(); logger::init_logging(); }, testing::ExitedWithCode(101),
                "Unable to install global subscriber");
}
