// The two-phase shot reindex: every file is first moved to a temporary name beside its target,
// then each temporary file is renamed to its target, so exchanges and cycles of shot numbers
// never overwrite each other. A target that already holds other bytes is never removed: the file
// takes a free name beside it; a job whose second phase fails is put back under its old name.
#include "server/routes/file/reindex.hpp"

#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/routes/file/reindex_common.hpp"
#include "server/routes/file/reindex_rename.hpp"
#include "server/routes/file/reindex_steps.hpp"
#include "server/routes/file/reindex_v2.hpp"
#include "server/routes/file/shot_names.hpp"
#include "server/state.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::file {

http::Router reindex_routes() {
    return http::Router()
        .post("/velmor/reindex_shots", reindex_shots)
        .post("/velmor/reindex_shots_v2", reindex_shots_v2);
}

namespace {

namespace fs = std::filesystem;
using reindex_common::debug_quoted;
using reindex_common::metadata_readable;

// One file in one output folder: an operation whose file lies in both folders makes two jobs. The
// source, temp and target paths share a parent folder, so both phases rename inside one directory.
// The root label points at a string literal, so copying a job needs no care for its lifetime.
struct RenameJob {
    fs::path source;
    fs::path temp;
    fs::path target;
    std::string name;
    std::string new_name;
    std::string subfolder;
    const char* root;
    std::int32_t new_index;
};

// An absent subfolder and an empty one give the same key, and "a\b" and "a/b" do too, so the
// duplicate test sees them as one folder. The report keeps the subfolder as the client wrote it.
std::string subfolder_key(const ValidOperation& op) {
    std::string s = op.subfolder.value_or("");
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Gives no value for a name that cannot be parsed. The duplicate test lets such operations
// through, so that the job loop can report them as errors.
std::optional<std::string> new_name_of(const std::string& name, std::int32_t new_index) {
    if (name.empty()) return std::nullopt;
    auto parsed = parse_filename_for_reindex(name);
    if (!parsed) return std::nullopt;
    return build_new_filename(parsed->prefix, new_index, parsed->counter, parsed->extension);
}

// Phase 1 of one job: a complete copy under the job's temporary name, then the source goes.
// The copy is made under a staging name first, so the temporary name never holds a partial file.
std::optional<std::string> move_to_temp(const RenameJob& job) {
    // The staging file lies in the folder of the temporary name, so the rename that completes the
    // move stays within one directory.
    const fs::path staging = job.temp.parent_path() / fmt::format("{}{}_{}.tmp", REINDEX_PREFIX, reindex_common::utc_nanos(),
                                                                   reindex_common::uuid_simple());
    std::error_code ec;
    fs::copy_file(job.source, staging, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        SPDLOG_ERROR("[Velmor] {}: Phase1 error for {}: {}", job.root, job.name, ec.message());
        fs::remove(staging, ec);
        return fmt::format("Phase1 error: {}", ec.message());
    }
    std::error_code a, b;
    auto source_size = fs::file_size(job.source, a);
    auto copy_size = fs::file_size(staging, b);
    // A size that cannot be read counts as 0: a 500-byte source whose copy cannot be measured
    // compares 500 with 0 and fails, with the source still in place.
    if ((a ? 0 : source_size) != (b ? 0 : copy_size)) {
        fs::remove(staging, ec);
        SPDLOG_WARN("[Velmor] {}: Phase1 copy failed for {}", job.root, job.name);
        return std::string("Phase1 copy failed");
    }
    fs::rename(staging, job.temp, ec);
    if (ec) {
        // The text is taken first because the remove below reuses ec and would overwrite it.
        std::string message = ec.message();
        SPDLOG_ERROR("[Velmor] {}: Phase1 error for {}: {}", job.root, job.name, message);
        fs::remove(staging, ec);
        return fmt::format("Phase1 error: {}", message);
    }
    // The source goes only once the temporary name holds the whole copy. Each error return above
    // leaves the source where it was.
    fs::remove(job.source, ec);
    SPDLOG_INFO("[Velmor] {} Phase1: {} -> TEMP", job.root, job.name);
    return std::nullopt;
}

// Puts a temporary file back under its old name after a failed second phase; when that name
// has been taken meanwhile the file stays where it is, for the next sweep to restore.
void roll_back(const RenameJob& job) {
    std::error_code ec;
    // A rename would replace whatever holds the old name, so that name must be free. In an
    // exchange of shots 1 and 2, the file going from 1 to 2 may already have arrived; if the other
    // one then fails, its old name is taken and it stays under its temporary name.
    if (!metadata_readable(job.temp) || metadata_readable(job.source)) return;
    fs::rename(job.temp, job.source, ec);
    if (ec) SPDLOG_ERROR("[Velmor] {}: could not roll back {}: {}", job.root, debug_quoted(job.temp), ec.message());
    else SPDLOG_WARN("[Velmor] {}: rolled back {}", job.root, job.name);
}

// Phase 2 of one job: the final name, or the error.
struct PhaseTwo {
    // Exactly one of the two members is set. The caller reads the final name without a further
    // test once there is no error.
    std::optional<std::string> final_name;
    std::optional<std::string> error;
};

PhaseTwo move_to_target(const RenameJob& job) {
    std::error_code ec;
    fs::path target = job.target;
    if (metadata_readable(target)) {
        auto a = file_hash(job.temp);
        auto b = file_hash(target);
        // The first digest must exist: two failed digests would compare equal, and the temporary
        // file would be deleted as a duplicate. With equal bytes the target already is the wanted
        // result, so dropping the temporary file completes the job.
        if (a && a == b) {
            fs::remove(job.temp, ec);
            if (ec) return {std::nullopt, ec.message()};
            return {job.new_name, std::nullopt};
        }
        // Another file holds the name: it is never removed.
        target = generate_unique_filename(job.target);
        SPDLOG_WARN("[Velmor] {}: {} exists with other content, using {}", job.root, job.new_name,
                    debug_quoted(target.filename()));
    }
    fs::rename(job.temp, target, ec);
    if (ec) return {std::nullopt, ec.message()};
    // The name is taken from the path really used, which differs from the planned one when a free
    // name had to be found.
    return {reindex_common::file_name_lossy(target), std::nullopt};
}

// Works in a fixed order: tidy names, drop duplicate operations, build the jobs, run phase 1 for
// every job, then phase 2 for those that moved. Phase 2 must not start earlier, because a target
// name may still belong to a source that has not been moved. Errors from validation come in by
// value and grow along the way.
ReindexShotsResponse run_reindex(const std::vector<ValidOperation>& operations, std::vector<ReindexError> errors,
                                 const ReindexFolders& folders) {
    ReindexShotsResponse out;
    SPDLOG_INFO("[Velmor] reindex_shots: App={}, ComfyUI={}, ops={}", debug_quoted(folders.app),
                debug_quoted(folders.comfy), operations.size());

    std::vector<fs::path> tidy;
    for (const auto& op : operations) {
        if (!op.subfolder) continue;
        tidy.push_back(folders.app / subfolder_key(op));
        tidy.push_back(folders.comfy / subfolder_key(op));
    }
    CleanupMap cleanup;
    tidy_trailing_underscores(tidy, TidyStyle::TwoPhase, cleanup);
    // When the cleanup map has an entry for a requested name, its value stands in for that name
    // from here on: in the duplicate test, in the jobs and in the report.
    auto name_of = [&](const ValidOperation& op) {
        auto it = cleanup.find(op.old_filename);
        return it != cleanup.end() ? it->second : op.old_filename;
    };

    std::vector<const ValidOperation*> kept;
    std::set<std::pair<std::string, std::string>> dedup;
    for (const auto& op : operations) {
        auto new_name = new_name_of(name_of(op), op.new_index);
        // The first operation to claim a name in a subfolder wins; later ones are dropped without
        // an error. The key is the whole new name, so files that get the same shot number but
        // differ in prefix, counter or extension are all kept.
        if (new_name && !dedup.insert({subfolder_key(op), *new_name}).second) continue;
        kept.push_back(&op);
    }
    SPDLOG_INFO("[Velmor] After dedup: {} operations (was {})", kept.size(), operations.size());

    // If both settings lead to the same folder, a second job per file would only find its source
    // already moved.
    const bool distinct_roots = !utils::storage::same_path(folders.app, folders.comfy);
    std::vector<RenameJob> jobs;
    for (const ValidOperation* op : kept) {
        const std::string name = name_of(*op);
        const std::string subfolder = op->subfolder.value_or("");
        // The test runs on the name after cleanup and looks for two dots anywhere, so "a..b.png"
        // is refused as well.
        if (name.find("..") != std::string::npos || subfolder.find("..") != std::string::npos) {
            errors.push_back({name, "Invalid path"});
            continue;
        }
        auto parsed = parse_filename_for_reindex(name);
        if (!parsed) {
            SPDLOG_WARN("[Velmor] Cannot parse filename: {}", name);
            errors.push_back({name, "Cannot parse filename"});
            continue;
        }
        // Compared as text: shot "7" matches index 7 and is reported under its unchanged name
        // without touching the disk, while a shot text of "007" does not match and goes on as a
        // rename.
        if (parsed->shot == fmt::format("{}", op->new_index)) {
            out.renamed.push_back({name, name, subfolder, op->new_index});
            continue;
        }
        const std::string new_name = build_new_filename(parsed->prefix, op->new_index, parsed->counter, parsed->extension);
        // The old name stays readable at the end of the temporary one. Both roots may use the same
        // text, as their files lie in different folders.
        const std::string temp_name = fmt::format("_REINDEX_TEMP_{}_{}", reindex_common::utc_nanos(), name);
        std::vector<std::pair<const char*, fs::path>> roots{{"App", folders.app}};
        if (distinct_roots) roots.push_back({"ComfyUI", folders.comfy});
        for (const auto& [label, root] : roots) {
            const fs::path folder = op->subfolder ? root / subfolder_key(*op) : root;
            const fs::path source = folder / name;
            // A file missing from one root is normal, so it is skipped silently. If it is in
            // neither, the operation leaves no job and no error.
            if (!metadata_readable(source)) continue;
            const fs::path parent = source.has_parent_path() ? source.parent_path() : root;
            jobs.push_back({source, parent / temp_name, parent / new_name, name, new_name, subfolder, label, op->new_index});
        }
    }

    if (jobs.empty()) {
        // Files that already had the right number may still be listed as renamed here, and having
        // nothing to do counts as success.
        out.success = errors.empty();
        out.errors = std::move(errors);
        return out;
    }
    SPDLOG_INFO("[Velmor] reindex_shots: {} files to rename", jobs.size());

    std::vector<RenameJob> moved;
    for (const auto& job : jobs) {
        // The source existed when the job was built, but an earlier job may have moved it since,
        // as when two operations name the same file. The first one wins.
        if (!metadata_readable(job.source)) {
            SPDLOG_WARN("[Velmor] {}: Source file not found: {}", job.root, job.name);
            continue;
        }
        if (auto error = move_to_temp(job)) {
            errors.push_back({job.name, *error});
            continue;
        }
        moved.push_back(job);
    }
    reindex_common::pause_point("v1.after_phase1");

    // A file found in both roots is reported once. The App job comes first, so its final name is
    // the one listed unless it fails.
    std::unordered_set<std::string> reported;
    for (std::size_t i = 0; i < moved.size(); ++i) {
        const auto& job = moved[i];
        if (!metadata_readable(job.temp)) {
            SPDLOG_WARN("[Velmor] {}: Temp file not found: {}", job.root, debug_quoted(job.temp));
            continue;
        }
        PhaseTwo result;
        // An exception becomes the error of this job alone, so the file is still rolled back and
        // the remaining temporary files still reach their targets.
        try {
            result = move_to_target(job);
        } catch (const std::exception& e) {
            result.error = e.what();
        }
        if (result.error) {
            SPDLOG_ERROR("[Velmor] {}: Phase2 error for {}: {}", job.root, job.name, *result.error);
            errors.push_back({job.name, fmt::format("Phase2 error: {}", *result.error)});
            roll_back(job);
            continue;
        }
        SPDLOG_INFO("[Velmor] {} Phase2: TEMP -> {}", job.root, *result.final_name);
        if (reported.insert(job.name).second) out.renamed.push_back({job.name, *result.final_name, job.subfolder, job.new_index});
        if (i == 0) reindex_common::pause_point("v1.after_first_phase2");
    }

    SPDLOG_INFO("[Velmor] reindex_shots complete: {} renamed, {} errors", out.renamed.size(), errors.size());
    // One error makes the whole answer unsuccessful, although the files listed as renamed keep
    // their new names.
    out.success = errors.empty();
    out.errors = std::move(errors);
    return out;
}

}  // namespace

asio::awaitable<http::Response> reindex_shots(http::Request& req) {
    auto body = req.json<ReindexShotsRequest>();
    const AppState& state = req.state<AppState>();
    if (body.operations.empty()) {
        co_return http::json_response(ReindexShotsResponse{true, {}, {}, "No operations"});
    }
    std::vector<ValidOperation> requested;
    for (const auto& op : body.operations) requested.push_back({op.old_filename, op.subfolder, op.new_index, std::nullopt});
    std::vector<ReindexError> errors;
    auto operations = validate_reindex_operations(requested, errors);
    if (operations.empty()) {
        co_return http::json_response(ReindexShotsResponse{false, {}, std::move(errors), "No valid operations"});
    }
    // Waits for a running reindex instead of racing it: the sweep restores temporary files of
    // this route, which must not happen while they are in use.
    auto guard = co_await state.exclusive->lock();
    auto folders = co_await resolve_reindex_folders(state);
    // Captures by reference are valid here because the coroutine frame holds these locals, and the
    // lock, until the blocking work has finished.
    auto job = [&] { return run_reindex(operations, errors, folders); };
    auto answer = co_await http::blocking(std::move(job));
    co_return http::json_response(answer);
}

}  // namespace velmor::server::routes::file
