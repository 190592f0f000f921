// The reopen request of a second start, the tray and background mode, and the cancellation token.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <thread>

#include "app/app_utils.hpp"
#include "app/cancellation.hpp"
#include "app/desktop_ipc/background.hpp"
#include "support/backend.hpp"

namespace velmor::app {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bg = desktop_ipc::background;
using velmor::testing::TempDir;

// Covers how a second start asks the running instance to show itself, how the window goes to the
// tray and back, and how a token wakes coroutines. The request is a file in the data folder: the
// asking side writes its PID and waits until the file is gone, which counts as the answer. Here
// one process plays both sides, with a thread as the running instance. The background mode and the
// data folder override are process-wide, so the tests put them back.
TEST(ReopenRequest, PickedUpWhenTheFileIsTaken) {
    TempDir dir;
    app_utils::set_data_dir_override(dir.path());
    std::atomic<bool> seen{false};
    std::thread taker([&] {
        for (int i = 0; i < 200 && !seen; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::ifstream in(dir / ".instance-reopen");
            std::string content;
            // Extraction fails on a file that is absent or still empty, so the loop tries again
            // until the PID can be read.
            if (in >> content) {
                EXPECT_EQ(content, std::to_string(::getpid()));
                fs::remove(dir / ".instance-reopen");
                seen = true;
            }
        }
    });
    // Blocks until the file disappears, which is why the taker needs its own thread.
    EXPECT_TRUE(bg::reopen_running_instance());
    taker.join();
    EXPECT_TRUE(seen);
    app_utils::set_data_dir_override({});
}

TEST(ReopenRequest, NotPickedUpRemovesItsFile) {
    TempDir dir;
    app_utils::set_data_dir_override(dir.path());
    EXPECT_FALSE(bg::reopen_running_instance(std::chrono::milliseconds(200)));
    // A request left behind would be taken up by an instance started later, so it is withdrawn
    // after the time-out.
    EXPECT_FALSE(fs::exists(dir / ".instance-reopen"));

    // A request that cannot be written is not waited for.
    fs::create_directories(dir / ".instance-reopen");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(bg::reopen_running_instance(std::chrono::seconds(30)));
    // The limit is 30 s, so returning within 20 s shows that the wait was skipped.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    app_utils::set_data_dir_override({});
}

TEST(Background, TrayHideAndShow) {
    platform::ShellBuilder builder;
    auto app = builder.build(platform::generate_context("test"));
    auto handle = app.handle();
    ASSERT_TRUE(bg::ensure_tray(handle));
    // The second call finds the tray in place and still reports success, so callers need not check
    // first.
    ASSERT_TRUE(bg::ensure_tray(handle));
    EXPECT_TRUE(handle.has_tray(bg::TRAY_ID));

    ASSERT_TRUE(bg::enter_background(handle));
    auto main = handle.get_webview_window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->is_visible());
    EXPECT_TRUE(bg::in_background_mode());
    auto events = handle.emitted_events();
    ASSERT_FALSE(events.empty());
    // The page is told about hiding through an event aimed at the main window alone.
    EXPECT_EQ(events.back().event, "velmor-hide");
    EXPECT_EQ(events.back().target, "main");

    bg::show_main(handle);
    EXPECT_TRUE(main->is_visible());
    EXPECT_FALSE(bg::in_background_mode());
    EXPECT_FALSE(bg::macos_activity::end_activity());  // show_main ended it
}

TEST(CancellationToken, WakesWaitersAndLetsRacesGo) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ioc;
    CancellationToken token;
    CancellationToken unused;
    // order is shared by both coroutines without a lock because they run on the one thread that
    // runs ioc; the canceller touches just the token.
    int order = 0;
    int woke_at = -1;
    int race_timer_at = -1;
    // The lambdas are named because a coroutine's captures live in the closure object, which has
    // to outlast the coroutine.
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await token.cancelled();
        woke_at = order++;
    };
    // The token that never fires loses the race against a timer and must not keep it waiting.
    auto racer = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(ioc, std::chrono::milliseconds(10));
        // The || operator cancels the loser and waits for it to finish. If cancelled() ignored
        // that cancellation, the racer would never resume. Index 1 is the timer.
        auto which = co_await (unused.cancelled() || timer.async_wait(asio::use_awaitable));
        if (which.index() == 1) race_timer_at = order++;
    };
    asio::co_spawn(ioc, waiter(), asio::detached);
    asio::co_spawn(ioc, racer(), asio::detached);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        token.cancel();
        // A second cancel has no further effect: the waiter still resumes once.
        token.cancel();
    });
    // Returns early once both coroutines are done; the 5 s turn a lost wake-up into a failed check
    // instead of a hang.
    ioc.run_for(std::chrono::seconds(5));
    canceller.join();
    // The timer fires at about 10 ms and takes 0; the waiter wakes at about 50 ms and takes 1.
    EXPECT_EQ(race_timer_at, 0);
    EXPECT_EQ(woke_at, 1);
    EXPECT_TRUE(token.is_cancelled());

    // Already cancelled: resumes at once.
    bool again = false;
    auto late = [&]() -> asio::awaitable<void> {
        co_await token.cancelled();
        again = true;
    };
    // An io_context that has run out of work is stopped, and without restart() the next run would
    // return at once.
    ioc.restart();
    asio::co_spawn(ioc, late(), asio::detached);
    ioc.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(again);
}

}  // namespace
}  // namespace velmor::app
