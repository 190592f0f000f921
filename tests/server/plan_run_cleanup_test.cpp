/*
 * Checks when a sweep of old plan runs is due and which run folders it removes. The tests build
 * runs in a temporary directory and pass the clock in as an argument, so age limits are tested to
 * the second without waiting. The due check remembers its last sweep in a state file, so the calls
 * in that test depend on their order. The sweep itself is called directly and judged by its counts
 * and by what is left on disk.
 */
#include <gtest/gtest.h>

#include "server/routes/agent/plan_run_cleanup.hpp"
#include "server/routes/agent/plan_runs.hpp"
#include "support/files.hpp"

using namespace velmor::server::routes::agent;
using velmor::testing::TempDir;
using velmor::testing::write_file;
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

namespace {

const SystemTime NOW = *parse_rfc3339("2026-06-01T12:00:00+00:00");

// The JSON is joined by hand without escaping, so ids and statuses must not hold quotes or
// backslashes.
void put_run(const fs::path& root, const std::string& id, const std::string& status, SystemTime updated,
             const std::string& created = "") {
    write_file(plan_run_dir(root, id) / "run.json",
               R"({"plan_run_id":")" + id + R"(","status":")" + status + R"(","updated_at":")" +
                   format_plan_time(updated) + R"(","created_at":")" + created + R"("})");
}

}  // namespace

TEST(PlanRunCleanup, ParsesRfc3339) {
    EXPECT_EQ(parse_rfc3339("2026-06-01T14:00:00+02:00"), NOW);
    EXPECT_EQ(parse_rfc3339("2026-06-01T12:00:00Z"), NOW);
    EXPECT_EQ(parse_rfc3339("2026-06-01T12:00:00.5+00:00"), NOW + std::chrono::milliseconds(500));
    for (const char* bad : {"", "word", "2026-06-01", "2026-13-01T00:00:00Z", "2026-06-01T12:00:00", "2026-06-01T12:00:00Zx"}) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    }
}

TEST(PlanRunCleanup, DueRules) {
    TempDir root;
    EXPECT_FALSE(cleanup_expired_plan_runs_if_due(root.path(), NOW));  // no plans folder
    EXPECT_FALSE(fs::exists(cleanup_state_path(root.path())));
    fs::create_directories(plans_dir(root.path()));
    ASSERT_TRUE(cleanup_expired_plan_runs_if_due(root.path(), NOW));
    // An hour short of seven days is refused, and the refusal must not save a new time, or the
    // next call would come too soon to be due.
    EXPECT_FALSE(cleanup_expired_plan_runs_if_due(root.path(), NOW + hours(24 * 7 - 1)));
    EXPECT_TRUE(cleanup_expired_plan_runs_if_due(root.path(), NOW + PLAN_RUN_RETENTION));
    for (const char* state : {R"({"last_cleanup_at":""})", "not json"}) {
        write_file(cleanup_state_path(root.path()), state);
        EXPECT_TRUE(cleanup_is_due(root.path(), NOW)) << state;
    }
}

TEST(PlanRunCleanup, SweepKeepsActiveAndRecentRuns) {
    TempDir root;
    const auto r = root.path();
    const auto old = NOW - hours(24 * 8);
    put_run(r, "plan_padded", " completed ", old);
    put_run(r, "plan_caps", "Completed", old);
    put_run(r, "plan_paused", "paused", NOW - hours(24 * 365));
    put_run(r, "plan_cutoff", "failed", NOW - PLAN_RUN_RETENTION);
    put_run(r, "plan_recent", "failed", NOW - PLAN_RUN_RETENTION + seconds(1));
    put_run(r, "plan_word", "cancelled", NOW, "");
    // Replaces the record just written: "soon" is no time, so the age comes from created_at, ten
    // days back, and the run goes.
    write_file(plan_run_dir(r, "plan_word") / "run.json",
               R"({"plan_run_id":"plan_word","status":"cancelled","updated_at":"soon","created_at":")" +
                   format_plan_time(NOW - hours(240)) + R"("})");
    write_file(plan_run_dir(r, "plan_abc") / "README.md", "x");
    auto ten_days = std::chrono::file_clock::from_sys(NOW - hours(240));
    fs::last_write_time(plan_run_dir(r, "plan_abc") / "README.md", ten_days);
    // Creating README.md stamped the folder with the real time, so the folder is set back after
    // that write. With no run.json, file times are the sign of age here.
    fs::last_write_time(plan_run_dir(r, "plan_abc"), ten_days);
    // Old and completed, so the names alone keep these out of the sweep: "..", a blank, and no
    // plan_ prefix.
    for (const char* skipped : {"plan_a..b", "plan_ x", "notes"}) put_run(r, skipped, "completed", old);
    write_file(plans_dir(r) / "plan_file", "x");
    fs::create_directory_symlink(plan_run_dir(r, "plan_caps"), plan_run_dir(r, "plan_link"));

    auto stats = cleanup_expired_plan_runs(r, NOW);
    // Seven folders are examined: four go, plan_caps and plan_paused stay for their status, and
    // plan_recent is one second too young. Odd names, the plain file and the link are not counted.
    EXPECT_EQ(stats, (PlanRunCleanupStats{7, 4, 2, 1, 0}));
    for (const char* gone : {"plan_padded", "plan_cutoff", "plan_word", "plan_abc"}) {
        EXPECT_FALSE(fs::exists(plan_run_dir(r, gone))) << gone;
    }
    for (const char* kept : {"plan_caps", "plan_paused", "plan_recent", "plan_a..b", "notes", "plan_link"}) {
        EXPECT_TRUE(fs::exists(plan_run_dir(r, kept))) << kept;
    }
}
