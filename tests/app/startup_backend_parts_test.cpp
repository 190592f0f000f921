// The backend thread's parts that need no process: the backend-stopped channel and the reading of
// team_config.json.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/startup.hpp"
#include "support/backend.hpp"

namespace velmor::app::startup {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmor::testing::TempDir;

// Checks how the backend thread reports its end and how its team configuration is read. The
// channel's wait returns nothing on a message and a text on failure, with different texts for a
// time-out and a lost sender. Loading the configuration never throws in these cases: it returns a
// usable config together with an optional error.
TEST(BackendStoppedChannel, MessageTimeOutAndDisconnection) {
    {
        auto [sender, receiver] = backend_stopped_channel();
        std::thread backend([s = std::move(sender)]() mutable { s.send(); });
        EXPECT_EQ(receiver.wait_for(5s), std::nullopt);
        backend.join();
    }
    {
        auto [sender, receiver] = backend_stopped_channel();
        // The sender is still alive in this scope, so this is a time-out and not a disconnection.
        EXPECT_EQ(receiver.wait_for(20ms), "timed out waiting on channel");
    }
    {
        auto [sender, receiver] = backend_stopped_channel();
        // A backend thread that ends without sending: the wait ends at once, not after its time.
        std::thread([s = std::move(sender)] {}).join();
        // The closure owned the sender and was destroyed with the thread, which closes the
        // channel; the hour is never waited out.
        EXPECT_EQ(receiver.wait_for(std::chrono::hours(1)), "channel is empty and sending half is closed");
    }
}

TEST(TeamConfigLoading, DefaultsAndFailureTexts) {
    TempDir dir;
    const auto path = dir / "team_config.json";
    // A missing file is the normal first start: defaults and no error.
    auto missing = load_team_config(dir.path());
    EXPECT_FALSE(missing.error);
    EXPECT_FALSE(missing.config.enabled);

    std::ofstream(path) << R"({"enabled":true,"local_name":"Studio A","team_key":"k"})";
    auto lan = load_team_config(dir.path());
    EXPECT_FALSE(lan.error) << *lan.error;
    EXPECT_TRUE(lan.config.enabled);

    std::ofstream(path) << "{";
    auto broken = load_team_config(dir.path());
    ASSERT_TRUE(broken.error);
    EXPECT_EQ(broken.error->rfind("Failed to parse team config " + path.string() + ": ", 0), 0u) << *broken.error;
    // A broken file falls back to the defaults, so sharing on the LAN stays off.
    EXPECT_FALSE(broken.config.enabled);

    fs::remove(path);
    // A folder under the file's name exists but cannot be read as a file, which separates the read
    // error from the missing and the unparsable file.
    fs::create_directories(path);
    auto unreadable = load_team_config(dir.path());
    ASSERT_TRUE(unreadable.error);
    EXPECT_EQ(unreadable.error->rfind("Failed to read team config " + path.string() + ": ", 0), 0u) << *unreadable.error;
}

}  // namespace
}  // namespace velmor::app::startup
