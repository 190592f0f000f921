// Data directory, single-instance lock, ComfyUI termination and port binding.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <random>

#include "app/app_utils.hpp"
#include "server/state.hpp"
#include "support/backend.hpp"

namespace velmor::app::app_utils {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using velmor::testing::TempDir;

// Exercises the start-up helpers against real folders, file locks, a child process and loopback
// sockets. The folder tests go from the bare choice of a name to the full lookup with its
// overrides, and the lock tests build on that because the lock file sits in the data folder. The
// override, the environment and the stored ComfyUI PID are process-wide, so tests that set the
// override clear it at the end. The port tests first hold a run of consecutive ports, which makes
// the order of fallback predictable.
TEST(AppDataDir, ResolvesAndMovesOlderFolders) {
    struct Case {
        std::vector<const char*> existing;
        const char* chosen;
        std::vector<const char*> left;  // folders present afterwards
    };
    // An existing VelmorStudioPro wins and older folders are then left alone. Otherwise one older
    // folder is renamed to it, VelmorStudio before VelmorStoryStudio; with both present the second
    // stays where it is.
    for (const auto& c : std::vector<Case>{
             {{}, "VelmorStudioPro", {}},
             {{"VelmorStudioPro", "VelmorStudio"}, "VelmorStudioPro", {"VelmorStudioPro", "VelmorStudio"}},
             {{"VelmorStudio"}, "VelmorStudioPro", {"VelmorStudioPro"}},
             {{"VelmorStoryStudio"}, "VelmorStudioPro", {"VelmorStudioPro"}},
             {{"VelmorStudio", "VelmorStoryStudio"}, "VelmorStudioPro", {"VelmorStudioPro", "VelmorStoryStudio"}},
         }) {
        TempDir base;
        for (auto name : c.existing) {
            fs::create_directories(base / name);
            // The marker records the folder's original name, which shows after the move which one
            // was taken.
            std::ofstream(base / name / "marker") << name;
        }
        // Resolving creates nothing: in the first case the name is returned and the base folder
        // remains empty.
        EXPECT_EQ(resolve_app_dir(base.path()), base / c.chosen);
        std::vector<std::string> left;
        for (auto& entry : fs::directory_iterator(base.path())) left.push_back(entry.path().filename().string());
        // directory_iterator promises no order, so both lists are sorted before they are compared.
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected(c.left.begin(), c.left.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        // The moved folder keeps its content: VelmorStudio wins over VelmorStoryStudio.
        if (c.existing.size() && std::string(c.existing[0]) != "VelmorStudioPro") {
            std::ifstream in(base / "VelmorStudioPro" / "marker");
            std::string content;
            in >> content;
            EXPECT_EQ(content, c.existing[0]);
        }
    }
}

TEST(AppDataDir, KeepsTheOlderFolderWhenTheMoveFails) {
    TempDir base;
    fs::create_directories(base / "VelmorStudio");
    // A dangling link counts as absent but cannot be replaced by a folder.
    fs::create_symlink(base / "nowhere", base / "VelmorStudioPro");
    // Renaming a folder onto a link fails, and the older folder is then returned so that existing
    // data stays in use.
    EXPECT_EQ(resolve_app_dir(base.path()), base / "VelmorStudio");
    EXPECT_TRUE(fs::is_directory(base / "VelmorStudio"));
}

TEST(AppDataDir, WithoutBaseUsesTheCurrentFolder) {
    TempDir base;
    auto old = fs::current_path();
    // The working folder belongs to the whole process. It has to be restored before base is
    // deleted at the end of the test.
    fs::current_path(base.path());
    EXPECT_EQ(resolve_app_dir(std::nullopt), fs::path(".") / "VelmorStudioPro");
    fs::current_path(old);
}

TEST(AppDataDir, OverridesAndXdgBase) {
    TempDir home;
    ::setenv("XDG_DATA_HOME", (home / "xdg").c_str(), 1);
    ::unsetenv("VELMOR_STUDIO_DATA_DIR");
    EXPECT_EQ(app_data_dir(), home / "xdg" / "VelmorStudioPro");
    // Unlike resolve_app_dir, app_data_dir also creates the folder it returns.
    EXPECT_TRUE(fs::is_directory(home / "xdg" / "VelmorStudioPro"));

    ::setenv("VELMOR_STUDIO_DATA_DIR", (home / "env").c_str(), 1);
    // The environment value is used as it stands, with no VelmorStudioPro appended.
    EXPECT_EQ(app_data_dir(), home / "env");
    // The environment variable is still set here, so this shows that the override takes precedence
    // over it.
    set_data_dir_override(home / "arg");
    EXPECT_EQ(app_data_dir(), home / "arg");
    EXPECT_TRUE(fs::is_directory(home / "arg"));
    set_data_dir_override({});
}

TEST(SingleInstance, SecondLockFailsAndClosesItsDescriptor) {
    TempDir dir;
    set_data_dir_override(dir.path());
    ::testing::internal::CaptureStdout();
    // The returned descriptor is the lock itself: the caller must keep it open for as long as it
    // wants to be the single instance.
    const int first = check_single_instance();
    ASSERT_GE(first, 0);
    // flock conflicts between two open descriptions even within one process.
    const int second = check_single_instance();
    // Capturing ends before the checks because gtest prints its failures to stdout too.
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(second, -1);
    EXPECT_NE(out.find("[Velmor] Single instance check passed (lock acquired)\n"), std::string::npos);
    EXPECT_NE(out.find("[Velmor] Another instance is already running (lock failed)\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / ".instance.lock"));
    ::close(first);
    // Closing the first descriptor released the lock although the file is still there. A leftover
    // lock file therefore does not block the next start.
    const int again = check_single_instance();
    EXPECT_GE(again, 0);
    ::close(again);
    set_data_dir_override({});
}

TEST(SingleInstance, AnUnopenableLockFileIsItsOwnError) {
    TempDir dir;
    set_data_dir_override(dir.path());
    fs::create_directories(dir / ".instance.lock");  // EISDIR, not another instance
    ::testing::internal::CaptureStdout();
    // Failing to open the file throws, while -1 is kept for a lock held elsewhere, so callers can
    // tell the two apart.
    EXPECT_THROW(check_single_instance(), std::system_error);
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Velmor] Warning: Failed to check single instance: "), std::string::npos);
    EXPECT_EQ(out.find("already running"), std::string::npos);
    set_data_dir_override({});
}

TEST(KillComfyui, SignalsOnlyItsOwnUnreapedChild) {
    ::testing::internal::CaptureStdout();
    // Zero stands for no process started by this app; the call just prints its note.
    server::state::COMFYUI_PID = 0;
    kill_comfyui_processes();

    // The child sleeps until a signal arrives. It leaves through _exit so that it never runs the
    // rest of the test program.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    server::state::COMFYUI_PID = static_cast<std::uint32_t>(child);
    kill_comfyui_processes();
    EXPECT_EQ(server::state::COMFYUI_PID.load(), 0u);
    int status = 0;
    // waitpid still finds the child, so the kill function signals it without reaping it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    // The parent of the test is no child of ours: it must not be signalled.
    server::state::COMFYUI_PID = static_cast<std::uint32_t>(::getppid());
    kill_comfyui_processes();
    // The stored PID is cleared even when no signal was sent, so a stale number is not tried
    // again.
    EXPECT_EQ(server::state::COMFYUI_PID.load(), 0u);
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Velmor] No ComfyUI process to terminate (not started by this app)\n"), std::string::npos);
    EXPECT_NE(out.find(fmt::format("[Velmor] Terminating ComfyUI process (PID: {})...\n", child)), std::string::npos);
}

// Holds `count` consecutive free loopback ports starting at a random base below the ephemeral
// range, so parallel tests do not collide.
struct PortRun {
    std::uint16_t base = 0;
    // Each acceptor owns its port; closing one frees exactly that port within the run.
    std::vector<asio::ip::tcp::acceptor> held;
};
// Tries up to 200 random bases and throws if none has count free ports in a row.
PortRun hold_port_run(asio::io_context& ioc, unsigned count) {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Local to one attempt: when a port in the middle is taken, the exception destroys the run
        // and frees the ports bound so far.
        PortRun run;
        run.base = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(12000, 30000)(rng));
        try {
            for (unsigned i = 0; i < count; ++i)
                run.held.push_back(bind_reusable_port(ioc.get_executor(),
                                                      {asio::ip::make_address_v4("127.0.0.1"), std::uint16_t(run.base + i)}));
            return run;
        } catch (const std::system_error&) {
        }
    }
    throw std::runtime_error("no free port run");
}

TEST(PortBinding, FallsBackPastPortsInUse) {
    asio::io_context ioc;
    auto run = hold_port_run(ioc, 3);
    run.held[2].close();  // base and base+1 stay taken
    auto bound = bind_reusable_port_in_range(ioc.get_executor(), asio::ip::make_address_v4("127.0.0.1"), run.base, 24);
    EXPECT_EQ(bound.address.port(), run.base + 2);
    // ports_tried ends with the port that was bound. For a base of 20000, ports 20000 and 20001
    // are in use and 20002 succeeds, giving [20000, 20001, 20002].
    EXPECT_EQ(bound.ports_tried, (std::vector<std::uint16_t>{run.base, std::uint16_t(run.base + 1), std::uint16_t(run.base + 2)}));
    EXPECT_TRUE(bound.fallback);
    EXPECT_TRUE(bound.acceptor.is_open());

    // With the preferred port free again the search stops at its first try, and fallback stays
    // false.
    run.held[0].close();
    auto preferred = bind_reusable_port_in_range(ioc.get_executor(), asio::ip::make_address_v4("127.0.0.1"), run.base, 24);
    EXPECT_EQ(preferred.address.port(), run.base);
    EXPECT_FALSE(preferred.fallback);
    EXPECT_EQ(preferred.ports_tried, std::vector<std::uint16_t>{run.base});
}

TEST(PortBinding, ReportsTheLastErrorWhenEveryPortIsTaken) {
    asio::io_context ioc;
    auto run = hold_port_run(ioc, 3);
    try {
        // The span counts the ports after the preferred one, so 2 covers base to base+2, exactly
        // the three held here.
        bind_reusable_port_in_range(ioc.get_executor(), asio::ip::make_address_v4("127.0.0.1"), run.base, 2);
        FAIL() << "bound a taken port";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
    }
}

TEST(PortBinding, OtherErrorsAndEmptyRanges) {
    asio::io_context ioc;
    // An address this machine does not have: not worth trying further ports.
    try {
        bind_reusable_port_in_range(ioc.get_executor(), asio::ip::make_address_v4("192.0.2.1"), 20000, 24);
        FAIL() << "bound a foreign address";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_not_available);
    }
    try {
        // Binding port 0 would normally let the system pick one. Here it is no candidate, and with
        // a span of 0 nothing is left to try.
        bind_reusable_port_in_range(ioc.get_executor(), asio::ip::make_address_v4("127.0.0.1"), 0, 0);
        FAIL() << "bound port 0";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_not_available);
        // The error code is the same as for the foreign address above, so the text is what tells
        // an exhausted range apart.
        EXPECT_STREQ(e.what(), "No available port found in fallback range");
    }
    EXPECT_EQ(format_ports({8023, 8024}), "[8023, 8024]");
}

}  // namespace
}  // namespace velmor::app::app_utils
