// A reindex killed at any point between its steps loses no file: the test runs the route in a
// child process (this test binary again, filtered to the child test), kills it with SIGKILL where
// the pause seam holds it, and checks by digest that every content still stands somewhere and
// that the next sweep puts everything back under ordinary names.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "reindex_routes_support.hpp"
#include "reindex_support.hpp"
#include "server/routes/file/reindex_sweep.hpp"
#include "support/backend.hpp"

extern char** environ;

using namespace reindex_test;
using velmor::testing::TempDir;

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Starts this binary as the child test with extra environment; returns its pid.
pid_t spawn_child(const std::vector<std::string>& extra_env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ReindexCrashChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

bool wait_for_file(const fs::path& p, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

// Runs only as the child of the crash test.
TEST(ReindexCrashChild, Run) {
    if (!*env("VELMOR_REINDEX_CHILD_ROOT")) GTEST_SKIP() << "runs only as the crash test's child";
    ReindexRoutes routes(env("VELMOR_REINDEX_CHILD_ROOT"));
    routes.post(env("VELMOR_REINDEX_CHILD_ROUTE"), env("VELMOR_REINDEX_CHILD_BODY"));
}

TEST(ReindexCrash, KilledAnywhereLosesNoFileAndTheSweepRecovers) {
    const std::string body =
        R"({"operations":[)"
        R"({"old_filename":"a_1_00001.png","subfolder":"ep1","new_index":2},)"
        R"({"old_filename":"a_2_00001.png","subfolder":"ep1","new_index":3},)"
        R"({"old_filename":"a_3_00001.png","subfolder":"ep1","new_index":1},)"
        R"({"old_filename":"b_3_00001.png","subfolder":"ep1","new_index":4},)"
        R"({"old_filename":"b_4_00001.png","subfolder":"ep1","new_index":5}]})";
    struct Case {
        const char* route;
        const char* point;
        bool duplicates_allowed;  // killed between a verified copy and the removal of its source
    };
    for (auto [route, point, duplicates_allowed] : std::initializer_list<Case>{
             {"/velmor/reindex_shots", "v1.after_phase1", false},
             {"/velmor/reindex_shots", "v1.after_first_phase2", false},
             {"/velmor/reindex_shots_v2", "v2.after_phase1", false},
             {"/velmor/reindex_shots_v2", "v2.after_phase2", false},
             {"/velmor/reindex_shots_v2", "v2.after_first_phase3", false},
             {"/velmor/reindex_shots_v2", "rename.after_final", true},
         }) {
        SCOPED_TRACE(point);
        TempDir root;
        const fs::path out = root / "ws" / "output";
        for (auto n : {"a_1_00001.png", "a_2_00001.png", "a_3_00001.png", "b_3_00001.png", "b_4_00001.png"})
            write(out / "ep1" / n, std::string("content of ") + n);
        const auto before = digests(out);
        const fs::path marker = root / "paused";

        pid_t pid = spawn_child({"VELMOR_REINDEX_CHILD_ROOT=" + root.path().string(),
                                 std::string("VELMOR_REINDEX_CHILD_ROUTE=") + route, "VELMOR_REINDEX_CHILD_BODY=" + body,
                                 std::string("VELMOR_TEST_REINDEX_PAUSE=") + point,
                                 "VELMOR_TEST_REINDEX_PAUSE_MARKER=" + marker.string()});
        ASSERT_GT(pid, 0);
        const bool paused = wait_for_file(marker, std::chrono::seconds(30));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(paused) << "the child never reached the pause point";
        fs::remove(marker);

        auto killed = digests(out);
        for (const auto& d : before) EXPECT_TRUE(killed.count(d)) << "content lost when killed";

        velmor::server::routes::file::cleanup_orphaned_temp_files(out);
        EXPECT_TRUE(reindex_leftovers(out).empty()) << *reindex_leftovers(out).begin();
        auto swept = digests(out);
        if (duplicates_allowed) {
            for (const auto& d : before) EXPECT_TRUE(swept.count(d));
        } else {
            EXPECT_EQ(swept, before);
        }
    }
}
