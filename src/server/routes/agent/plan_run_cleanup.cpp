/*
 * Deletes the directories of finished agent plan runs that are older than PLAN_RUN_RETENTION, from
 * one background coroutine for each process. Every round takes the workspace root from the
 * configuration and hands the file work to the blocking pool. There a state file in the plans
 * directory decides whether a pass is due; the pass runs first and its time is recorded
 * afterwards. One pass time is used for the due check, the cutoff and the record, so all three
 * agree.
 */
#include "server/routes/agent/plan_run_cleanup.hpp"

#include <sys/stat.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "http/blocking.hpp"
#include "server/routes/agent/plan_runs.hpp"
#include "server/routes/route_tables.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::agent {

namespace storage = utils::storage;

namespace {

std::atomic<bool> CLEANUP_STARTED{false};

// Any other status, including an empty or unknown one, counts as still active and protects the run
// from deletion. The comparison is case-sensitive.
bool is_finished(std::string_view status) {
    auto s = storage::trim_white_space(status);
    return s == "completed" || s == "failed" || s == "cancelled" || s == "reported";
}

// Consumes exactly n digits, or nothing on failure, though out may have changed by then. The
// callers ask for at most 4 digits, so the int cannot overflow.
bool read_digits(std::string_view& s, std::size_t n, int& out) {
    if (s.size() < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
}

bool take(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
    // January and February count as months of the previous year, which puts the leap day at the
    // end of the counted year.
    y -= m <= 2;
    // Rounds down for negative years too: January of year 0 becomes year -1 and belongs to era -1,
    // which keeps yoe within 0 to 399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, era 4, yoe 369, doy
    // 306 and doe 135080; 4 * 146097 + 135080 = 719468, so the result is 0.
    return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    if (!read_digits(s, 4, y) || !take(s, '-') || !read_digits(s, 2, mo) || !take(s, '-') || !read_digits(s, 2, d)) {
        return std::nullopt;
    }
    if (s.empty() || (s.front() != 'T' && s.front() != 't' && s.front() != ' ')) return std::nullopt;
    s.remove_prefix(1);
    if (!read_digits(s, 2, h) || !take(s, ':') || !read_digits(s, 2, mi) || !take(s, ':') || !read_digits(s, 2, sec)) {
        return std::nullopt;
    }
    static constexpr int MONTH_DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it is used as an index. February allows 29 here and the leap
    // year test below narrows it; second 60 is let through for leap seconds.
    if (mo < 1 || mo > 12 || d < 1 || d > MONTH_DAYS[mo - 1] || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return std::nullopt;
    std::int64_t nanos = 0;
    if (take(s, '.')) {
        int digits = 0;
        while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
            // Digits after the ninth are consumed but ignored. Shorter fractions are scaled up
            // below: ".5" reads 5 and ends as 500000000 nanoseconds.
            if (digits < 9) nanos = nanos * 10 + (s.front() - '0');
            ++digits;
            s.remove_prefix(1);
        }
        if (digits == 0) return std::nullopt;
        for (int i = digits; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (take(s, 'Z') || take(s, 'z')) {
    } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        int sign = s.front() == '+' ? 1 : -1;
        s.remove_prefix(1);
        int oh, om;
        if (!read_digits(s, 2, oh) || !take(s, ':') || !read_digits(s, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (!s.empty()) return std::nullopt;
    // The offset is subtracted to reach UTC, so 10:00:00+02:00 becomes 08:00:00. Second 60 is
    // counted as 59, which keeps the time within its minute.
    std::int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + std::min(sec, 59) - offset;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(secs) +
                                                                       std::chrono::nanoseconds(nanos)));
}

fs::path cleanup_state_path(const fs::path& root) { return plans_dir(root) / ".cleanup-state.json"; }

void write_cleanup_state(const fs::path& root, SystemTime pass_time) {
    storage::save_json_atomic(cleanup_state_path(root), PlanRunCleanupState{format_plan_time(pass_time)});
}

// A missing state or an unparsable time makes the pass due, so a damaged file cannot block
// cleanup. A last time in the future gives a negative age and is not due.
bool cleanup_is_due(const fs::path& root, SystemTime pass_time) {
    auto state = storage::load_json<PlanRunCleanupState>(cleanup_state_path(root));
    if (!state) return true;
    auto last = parse_rfc3339(storage::trim_white_space(state->last_cleanup_at));
    if (!last) return true;
    return pass_time - *last >= PLAN_RUN_RETENTION;
}

std::optional<SystemTime> metadata_timestamp(const fs::path& path) {
    struct stat st {};
    // lstat reads the entry itself, so a symbolic link gives its own time and not that of its
    // target.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::optional<SystemTime> fallback_plan_timestamp(const fs::path& run_dir) {
    if (auto t = metadata_timestamp(run_dir / "run.json")) return t;
    if (auto t = metadata_timestamp(run_dir / "README.md")) return t;
    return metadata_timestamp(run_dir);
}

PlanRunCleanupStats cleanup_expired_plan_runs(const fs::path& root, SystemTime pass_time) {
    PlanRunCleanupStats stats;
    const auto cutoff = pass_time - PLAN_RUN_RETENTION;
    const auto dir = plans_dir(root);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return stats;
    if (ec) throw fs::filesystem_error("cannot list plan runs", dir, ec);
    // A failed increment sets ec and turns the iterator into the end iterator, so the loop stops
    // and the check after it throws.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        std::error_code type_ec;
        // Links are not followed, so a link to a directory is not taken for a run. The state file
        // is passed over too, as it is no directory.
        auto status = it->symlink_status(type_ec);
        if (type_ec) {
            ++stats.failed;
            continue;
        }
        if (!fs::is_directory(status)) continue;
        auto name = storage::utf8_lossy(it->path().filename().string());
        if (name.size() < 5 || !name.starts_with("plan_") || !validate_plan_run_id(name)) continue;
        ++stats.scanned;
        const auto run_dir = it->path();
        auto run = storage::load_json<AgentPlanRun>(run_dir / "run.json");
        // An active run is kept whatever its age. If run.json gives no run, the directory is
        // judged by its file times alone and can still expire.
        if (run && !is_finished(run->status)) {
            ++stats.kept_active;
            continue;
        }
        std::optional<SystemTime> time;
        if (run) {
            time = parse_rfc3339(storage::trim_white_space(run->updated_at));
            if (!time) time = parse_rfc3339(storage::trim_white_space(run->created_at));
        }
        if (!time) time = fallback_plan_timestamp(run_dir);
        // A run with no known time is kept. One exactly as old as the retention is removed, since
        // only times later than the cutoff count as recent.
        if (!time || *time > cutoff) {
            ++stats.kept_recent;
            continue;
        }
        std::error_code rm;
        fs::remove_all(run_dir, rm);
        if (rm) ++stats.failed;
        else ++stats.removed;
    }
    if (ec) throw fs::filesystem_error("cannot list plan runs", dir, ec);
    return stats;
}

std::optional<PlanRunCleanupStats> cleanup_expired_plan_runs_if_due(const fs::path& root, SystemTime pass_time) {
    std::error_code ec;
    auto status = fs::status(plans_dir(root), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot check plan runs", plans_dir(root), ec);
    if (!fs::exists(status)) return std::nullopt;
    if (!cleanup_is_due(root, pass_time)) return std::nullopt;
    auto stats = cleanup_expired_plan_runs(root, pass_time);
    // Written only after the pass returns, so a listing error leaves the old state and the next
    // round tries again. Single failed deletions do not prevent the write.
    write_cleanup_state(root, pass_time);
    return stats;
}

boost::asio::awaitable<void> cleanup_once_for_state(AppState state) {
    std::optional<fs::path> root;
    {
        auto cfg = co_await state.config->read();
        root = storage::get_unified_workspace_root(*cfg);
    }
    if (!root) co_return;
    const auto pass_time = std::chrono::system_clock::now();
    std::optional<PlanRunCleanupStats> stats;
    std::string error;
    auto job = [&] {
        // An exception leaving this function would end the loop in
        // ensure_plan_run_cleanup_running, and CLEANUP_STARTED would keep another from starting.
        // The error is therefore carried out as text and logged.
        try {
            stats = cleanup_expired_plan_runs_if_due(*root, pass_time);
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    co_await http::blocking(std::move(job));
    if (!error.empty()) {
        SPDLOG_WARN("[AgentPlanCleanup] cleanup failed: {}", error);
    } else if (stats) {
        SPDLOG_INFO("[AgentPlanCleanup] scanned={} removed={} kept_active={} kept_recent={} failed={}", stats->scanned,
                    stats->removed, stats->kept_active, stats->kept_recent, stats->failed);
    }
}

void ensure_plan_run_cleanup_running(AppState state, boost::asio::any_io_executor executor) {
    // exchange sets the flag and returns the old value in one step, so of several simultaneous
    // callers just one starts the loop.
    if (CLEANUP_STARTED.exchange(true)) return;
    // The state is a parameter and not a capture: parameters are copied into the coroutine frame,
    // while captures would die with the lambda when this function returns.
    auto loop = [](AppState s) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (;;) {
            co_await cleanup_once_for_state(s);
            timer.expires_after(PLAN_RUN_RETENTION);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    };
    boost::asio::co_spawn(executor, loop(std::move(state)), boost::asio::detached);
}

}  // namespace velmor::server::routes::agent
