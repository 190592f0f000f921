// Start-up and exit of the real executable: lock and hand-over, ports, descriptors, the MCP
// runtime file, the exit order, cache maintenance per target, and the failure exits.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fstream>

#include "startup_process.hpp"
#include "support/test_client.hpp"

namespace velmor::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built executable through whole life cycles and judges it from outside, by its output,
// exit status, HTTP answers and the files it leaves. Most tests reserve ports, start a
// StudioProcess in a fresh StudioHome, wait until it serves, then end it by a signal or the tray's
// quit entry. The helpers turn the log text into something to compare: the start-up lines, the
// descriptor writes of one service, and the JSON printed for an invoked command. Instances that
// share a home also share its lock file, so a test that wants a second full start has to end the
// first.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The newline is part of the text, so the port is matched to its last digit.
std::string started_line(std::uint16_t port) { return fmt::format("[Velmor] HTTP server started on http://127.0.0.1:{}\n", port); }

// Serving on the port, with the MCP runtime file written (it comes just before the team manager).
bool wait_serving(StudioProcess& app, std::uint16_t port) {
    // Each wait has its own 20 seconds, so a failure may take up to 40 to show.
    return app.wait_stdout(started_line(port)) && app.wait_stdout("[Velmor] Starting Team service manager...\n");
}

// The order in which the logged descriptor writes of one service appeared.
std::vector<std::string> descriptor_writes(const std::string& out, const std::string& service) {
    std::vector<std::string> writes;
    const std::string tag = "[RuntimeServices] " + service + " ";
    // Takes the rest of each line after the tag. The space that ends the tag keeps one service
    // from matching another whose name merely begins the same way.
    for (auto at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1))
        writes.push_back(out.substr(at + tag.size(), out.find('\n', at) - at - tag.size()));
    return writes;
}

std::string invoke(StudioProcess& app, const std::string& command) {
    const std::string marker = "[Shell] invoke " + command + " -> ok ";
    const auto before = app.out().size();
    app.send_line("invoke " + command);
    if (!app.wait_stdout(marker)) return {};
    // The marker may arrive in one read and the rest of its line in the next, so this polls until
    // the newline is there too: 200 times 10 ms, about two seconds. An empty string means that no
    // complete answer came.
    for (int i = 0; i < 200; ++i) {
        auto out = app.out();
        auto at = out.find(marker, before > 200 ? before - 200 : 0);
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            return out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

TEST(StartupProcess, ServesAndRunsTheExitOrderOnSigterm) {
    StudioHome home;
    PortRun ports(2);
    // Released before the start because the child has to bind the base port itself.
    ports.release_all();
    const auto port = ports.base();
    StudioProcess app({}, home.env(port));
    ASSERT_TRUE(wait_serving(app, port)) << app.out() << app.err();

    auto health = get(fmt::format("http://127.0.0.1:{}/healthz", port));
    EXPECT_EQ(health.status, 200);
    EXPECT_NE(health.body.find("\"status\":\"ok\""), std::string::npos);

    const auto runtime = home.data_dir() / "mcp" / "runtime.json";
    auto record = json::parse(read_file(runtime));
    EXPECT_EQ(record.at("port").as_int64(), port);
    // The file must name the child, not the test process that reads it.
    EXPECT_EQ(record.at("pid").as_int64(), app.pid());

    // The backend's descriptor goes from "starting" to "ready", and only then.
    auto info = json::parse(invoke(app, "get_runtime_service_info"));
    EXPECT_EQ(info.at("backend").at("status"), "ready");
    EXPECT_EQ(info.at("backend").at("port").as_int64(), port);
    const auto writes = descriptor_writes(app.out(), "backend");
    // Exactly two writes: a repeated "starting" or a second "ready" would fail here.
    ASSERT_EQ(writes.size(), 2u) << app.out();
    EXPECT_NE(writes[0].find(R"("healthy":false,"status":"starting","message":"Backend is starting")"), std::string::npos);
    EXPECT_NE(writes[1].find(R"("healthy":true,"status":"ready")"), std::string::npos);
    EXPECT_NE(app.out().find(fmt::format("[Velmor] Backend bound to preferred port {}\n", port)), std::string::npos);
    EXPECT_NE(app.out().find(fmt::format(R"([Shell] emit server-log "[INFO] HTTP server started on port {}")", port)),
              std::string::npos);

    app.signal(SIGTERM);
    // Status 0 shows that the application handled the signal; dying from SIGTERM (15) would give
    // 143.
    EXPECT_EQ(app.wait_exit(), 0);
    // Read after wait_exit, which waits for both pipes to close, so the last lines of the shutdown
    // are included.
    const auto out = app.out();
    EXPECT_NE(out.find("[Shell] tray velmor-background removed"), std::string::npos);
    EXPECT_NE(out.find("[Velmor] No ComfyUI process to terminate (not started by this app)"), std::string::npos);
    EXPECT_NE(out.find("[Velmor] HTTP server stopped"), std::string::npos);
    // The wait for the backend is two seconds; a confirmation that came later would say so.
    EXPECT_EQ(app.err().find("Backend did not confirm shutdown"), std::string::npos) << app.err();
    EXPECT_FALSE(fs::exists(runtime));
}

TEST(StartupProcess, SecondStartHandsOverToTheFirst) {
    StudioHome home;
    PortRun ports(3);
    ports.release_all();
    StudioProcess first({}, home.env(ports.base()));
    ASSERT_TRUE(wait_serving(first, ports.base())) << first.out() << first.err();
    // Hidden first, so that the hand-over has a window to bring back.
    first.send_line("menu velmor-tray-hide");
    ASSERT_TRUE(first.wait_stdout("[Shell] window main: hide"));

    // The same home means the same lock file, which the first process still holds.
    StudioProcess second({}, home.env(ports.base()));
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_NE(second.out().find("[Velmor] Another instance is already running (lock failed)"), std::string::npos);
    // The notice belongs on standard output here; the warning on standard error is for a first
    // instance that does not answer, as in the next test.
    EXPECT_EQ(second.err().find("already running"), std::string::npos) << second.err();
    EXPECT_TRUE(first.wait_stdout("[Shell] window main: show"));
    EXPECT_TRUE(first.wait_stdout("[Shell] window main: set_focus"));
    // The request file must be gone once the first instance has acted on it, or it could be taken
    // for a new request.
    EXPECT_FALSE(fs::exists(home.data_dir() / ".instance-reopen"));

    // Leaves by the tray menu instead of a signal, with the same result: status 0 and no runtime
    // file.
    first.send_line("menu velmor-tray-quit");
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(home.data_dir() / "mcp" / "runtime.json"));
}

TEST(StartupProcess, SecondStartWarnsWhenNobodyAnswers) {
    StudioHome home;
    fs::create_directories(home.data_dir());
    // A lock holder without a reopen watcher, like a hung first instance.
    const int fd = ::open((home.data_dir() / ".instance.lock").c_str(), O_WRONLY | O_CREAT, 0666);
    // A flock lock belongs to this open of the file, so it conflicts with a lock asked for through
    // another open. LOCK_NB makes the test fail at once rather than hang if the lock is taken.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // No port is reserved, since this start is expected to end at the lock.
    StudioProcess second({}, home.env(20000));
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_NE(second.err().find("应用程序已在运行中。\n\nThe application is already running.\n\n请关闭现有实例后再启动。"),
              std::string::npos)
        << second.err();
    // A request that nobody answered must not stay behind for a later instance to find.
    EXPECT_FALSE(fs::exists(home.data_dir() / ".instance-reopen"));
    ::close(fd);
}

TEST(StartupProcess, TakenPreferredPortGivesTheFallback) {
    StudioHome home;
    PortRun ports(3);  // the base stays taken
    // Ports base + 1 and base + 2 become free, while the base stays bound by this process.
    ports.release(1);
    ports.release(2);
    const std::uint16_t port = ports.base() + 1;
    StudioProcess app({}, home.env(ports.base()));
    ASSERT_TRUE(wait_serving(app, port)) << app.out() << app.err();
    // With base 15000 the line reads "Backend fallback to port 15001 after trying [15000, 15001]".
    // The same sentence is then looked for in three places: standard output, the backend's
    // descriptor and the server log route.
    const auto line = fmt::format("Backend fallback to port {} after trying [{}, {}]", port, ports.base(), port);
    EXPECT_NE(app.out().find("[Velmor] " + line + "\n"), std::string::npos);
    auto record = json::parse(read_file(home.data_dir() / "mcp" / "runtime.json"));
    EXPECT_EQ(record.at("port").as_int64(), port);
    auto info = json::parse(invoke(app, "get_runtime_service_info"));
    EXPECT_EQ(info.at("backend").at("message").as_string(), line);
    auto logs = get(fmt::format("http://127.0.0.1:{}/velmor/server_logs", port));
    EXPECT_NE(logs.body.find(line), std::string::npos) << logs.body;
    app.signal(SIGINT);
    // SIGINT ends in the same orderly way as SIGTERM: 0, not 130.
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST(StartupProcess, NoFreePortIsAnErrorDescriptorAndNoRuntimeFile) {
    StudioHome home;
    // All 25 stay held for the whole test, so the preferred port and the fallbacks after it are
    // taken.
    PortRun ports(25);
    // A broken team configuration is reported beside it and stays, since no manager starts.
    fs::create_directories(home.data_dir());
    // An opening brace alone is incomplete JSON, so parsing has to fail.
    std::ofstream(home.data_dir() / "team_config.json") << "{";
    StudioProcess app({}, home.env(ports.base()));
    const auto line = fmt::format(
        "Unable to start backend service. Preferred port {} is unavailable and fallback ports were exhausted. Error: ",
        ports.base());
    // The server never starts, so wait_serving would only time out. The text stops after "Error: "
    // because what follows is the system's own wording.
    ASSERT_TRUE(app.wait_stderr("[Velmor] " + line)) << app.out() << app.err();
    // The shell still answers commands although the backend failed.
    auto info = json::parse(invoke(app, "get_runtime_service_info"));
    EXPECT_EQ(info.at("backend").at("status"), "error");
    EXPECT_EQ(info.at("backend").at("errorCode"), "port_unavailable");
    // With no port bound, the descriptor names the preferred one.
    EXPECT_EQ(info.at("backend").at("port").as_int64(), ports.base());
    EXPECT_EQ(info.at("team").at("status"), "error");
    // rfind with position 0 tests only the beginning, so the rest of the message is left open.
    EXPECT_EQ(std::string(info.at("team").at("message").as_string()).rfind("Failed to parse team config ", 0), 0u)
        << info.at("team");
    EXPECT_FALSE(fs::exists(home.data_dir() / "mcp" / "runtime.json"));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
    // A backend that never ran must not cost the exit its two-second wait.
    EXPECT_EQ(app.err().find("Backend did not confirm shutdown"), std::string::npos) << app.err();
}

TEST(StartupProcess, TrayAndReopenEvents) {
    StudioHome home;
    PortRun ports(2);
    ports.release_all();
    StudioProcess app({}, home.env(ports.base()));
    ASSERT_TRUE(wait_serving(app, ports.base())) << app.out() << app.err();
    app.send_line("menu velmor-tray-mini-studio");
    EXPECT_TRUE(app.wait_stdout("[Shell] emit_to main velmor:mini-studio-open-request null"));
    app.send_line("menu velmor-tray-hide");
    EXPECT_TRUE(app.wait_stdout("[Shell] emit_to main velmor-hide null"));
    // Comes after the hide entry, so the window has a reason to be shown again.
    app.send_line("reopen");
    EXPECT_TRUE(app.wait_stdout("[Shell] window main: show"));
    app.send_line("menu velmor-tray-quit");
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_NE(app.out().find("[Shell] tray velmor-background removed"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.data_dir() / "mcp" / "runtime.json"));
}

TEST(StartupProcess, CacheMaintenanceOncePerVersionOnTheDefaultTargetOnly) {
    {
        StudioHome home;
        PortRun ports(2);
        ports.release_all();
        // Both runs use one home, so the second meets the record left by the first.
        for (int run = 0; run < 2; ++run) {
            StudioProcess app({}, home.env(ports.base()));
            ASSERT_TRUE(wait_serving(app, ports.base())) << app.out() << app.err();
            // The line must be there in run 0 and absent in run 1. It names 0 entries because the
            // home is new and has no cache to clear.
            EXPECT_EQ(app.out().find("[RuntimeCache] cleaned 0 runtime cache entries for app version ") != std::string::npos,
                      run == 0)
                << "run " << run << "\n" << app.out();
            EXPECT_TRUE(fs::exists(home.data_dir() / "runtime_cache_maintenance.json"));
            app.send_line("menu velmor-tray-quit");
            // The process must be gone before the next run starts, or that one would meet the held
            // lock and hand over instead of serving.
            EXPECT_EQ(app.wait_exit(), 0);
        }
    }
    for (const char* target : {"desktop-legacy", "server-api"}) {
        // A new home for each target, so a maintenance file found below could only come from this
        // run.
        StudioHome home;
        PortRun ports(2);
        ports.release_all();
        auto env = home.env(ports.base());
        env["VELMOR_RUNTIME_TARGET"] = target;
        StudioProcess app({}, env);
        // Confirms that the variable reached the application; without this, the missing cache line
        // could have another cause.
        ASSERT_TRUE(app.wait_stdout(fmt::format("[Velmor] Runtime target: {}\n", target)));
        ASSERT_TRUE(wait_serving(app, ports.base())) << app.out() << app.err();
        EXPECT_EQ(app.out().find("[RuntimeCache]"), std::string::npos) << target;
        EXPECT_FALSE(fs::exists(home.data_dir() / "runtime_cache_maintenance.json")) << target;
        app.signal(SIGTERM);
        EXPECT_EQ(app.wait_exit(), 0);
    }
}

TEST(StartupProcess, FailedStartsExitWithTheirStatus) {
    StudioHome home;
    auto env = home.env(20000);
    env["VELMOR_SHELL_TEST_FAIL"] = "build";
    // Two failing starts in one home show whether the log is appended to or replaced.
    for (int run = 0; run < 2; ++run) {
        StudioProcess app({}, env);
        EXPECT_EQ(app.wait_exit(), 1);
        EXPECT_NE(app.err().find("应用启动失败，已写入日志：startup_error.log\n\n错误信息：\n"), std::string::npos) << app.err();
        EXPECT_NE(app.err().find("Velmor Studio Pro - Startup Error"), std::string::npos);
    }
    const auto log = read_file(home.data_dir() / "startup_error.log");
    // One line for each failed start: two runs, two newlines. A log rewritten on each start would
    // hold one.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_EQ(log.rfind("[Startup] ", 0), 0u);

    env["VELMOR_SHELL_TEST_FAIL"] = "context";
    StudioProcess context({}, env);
    // This failure has a status of its own, 101, distinct from the 1 of a failed build.
    EXPECT_EQ(context.wait_exit(), 101);

    // A lock file that cannot be opened is that error, not another instance.
    StudioHome broken;
    // A folder at the lock file's path cannot be opened for writing, whatever the user's rights.
    fs::create_directories(broken.data_dir() / ".instance.lock");
    StudioProcess locked({}, broken.env(20000));
    EXPECT_EQ(locked.wait_exit(), 1);
    EXPECT_NE(locked.err().find("Cannot take the single-instance lock"), std::string::npos) << locked.err();
    EXPECT_EQ(locked.out().find("already running"), std::string::npos);
    EXPECT_EQ(locked.err().find("already running"), std::string::npos);
}

TEST(StartupProcess, DataDirOverridesAndTheStdioBridge) {
    StudioHome home;
    TempDir chosen;
    PortRun ports(2);
    ports.release_all();
    StudioProcess app({"--data-dir", (chosen / "dir").string()}, home.env(ports.base()));
    ASSERT_TRUE(wait_serving(app, ports.base())) << app.out() << app.err();
    EXPECT_TRUE(fs::exists(chosen / "dir" / "mcp" / "runtime.json"));
    // The lock has to follow the chosen folder; one left in the default folder would guard the
    // wrong data.
    EXPECT_FALSE(fs::exists(home.data_dir() / ".instance.lock"));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);

    StudioProcess bridge({"--mcp-stdio"}, home.env(ports.base()));
    EXPECT_EQ(bridge.wait_exit(), 2);
    // This holds only because the first run, with its own data folder, did not create the default
    // one either.
    EXPECT_FALSE(fs::exists(home.data_dir()));  // the desktop application did not start
}

}  // namespace
}  // namespace velmor::testing
