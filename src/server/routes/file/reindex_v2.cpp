/*
 * Serves the rename-plan reindex in three phases, so that chains and swaps of names don't collide.
 * The handler takes the lock, validates the request and hands the file work to a blocking job.
 * That job sweeps leftovers, records a manifest, tidies names and builds the plan; it then moves
 * marked files to holding names, renames the unmarked ones, and moves the held files to their
 * targets. A journal written before the first move covers the held files until they are placed.
 * Errors gather in one list across validation and all phases, and one failed file doesn't stop the
 * others.
 */
#include "server/routes/file/reindex_v2.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/routes/file/reindex_common.hpp"
#include "server/routes/file/reindex_rename.hpp"
#include "server/routes/file/reindex_steps.hpp"
#include "server/routes/file/reindex_sweep.hpp"
#include "server/state.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::file {

namespace {

namespace fs = std::filesystem;
using reindex_common::debug_quoted;
using reindex_common::metadata_readable;

// Pairs a holding path with its item. The same type serves for moves that are planned (to_hold)
// and moves that succeeded (held); the last phase works from the second list only.
struct Held {
    fs::path holding;
    RenameItem item;
};

fs::path folder_of(const fs::path& path, const fs::path& fallback) {
    return path.has_parent_path() ? path.parent_path() : fallback;
}

ReindexShotsResponseV2 run_reindex_v2(const std::vector<ValidOperation>& operations, std::vector<ReindexError> errors,
                                      const ReindexFolders& folders) {
    ReindexShotsResponseV2 out;
    // Files left by an interrupted run are put back first, so that the manifest and the plan can
    // see them under usable names.
    cleanup_orphaned_temp_files(folders.app);

    auto manifest = create_backup_manifest(operations, folders.app);
    SPDLOG_INFO("[Velmor] reindex_shots_v2: Created manifest with {} files", manifest.files.size());

    std::vector<fs::path> tidy;
    for (const auto& op : operations) {
        // Operations without a subfolder add nothing here, and the folders are built on the app
        // root alone.
        if (op.subfolder) tidy.push_back(folders.app / *op.subfolder);
    }
    CleanupMap cleanup;
    tidy_trailing_underscores(tidy, TidyStyle::Planned, cleanup);

    // Planning follows the tidy pass because it checks the disk. If "x_3_00001_.png" was tidied,
    // the map leads the plan to "x_3_00001.png", the name that now exists.
    auto plan = build_rename_plan_v2(operations, folders.app, folders.comfy, cleanup);
    SPDLOG_INFO("[Velmor] reindex_shots_v2: Built plan with {} items", plan.size());
    plan = resolve_circular_dependencies(std::move(plan));
    sort_rename_plan(plan);

    // Holding names are fixed and written down before the first move, so a process killed
    // between the phases leaves a record of where each held file belongs.
    std::unordered_set<std::string> processed;
    std::vector<Held> to_hold;
    {
        std::unordered_set<std::string> planned_keys;
        for (const auto& item : plan) {
            // A source key gets one holding file. When a file stands in both roots, the sort has
            // put the app root's item first, so that one is taken.
            if (!item.needs_temp || !planned_keys.insert(item.source_key()).second) continue;
            // The holding file lies beside its source, which keeps the move within one folder;
            // journal recovery also ignores entries whose three paths don't share a folder.
            fs::path holding = folder_of(item.source_path, folders.app) /
                               fmt::format("_REINDEX_TEMP_{}_{}.tmp", reindex_common::utc_nanos(), reindex_common::uuid_simple());
            to_hold.push_back({holding, item});
        }
    }
    std::optional<fs::path> journal;
    std::string journal_error;
    if (!to_hold.empty()) {
        std::vector<HoldingRecord> records;
        for (const auto& h : to_hold) records.push_back({h.holding.string(), h.item.source_path.string(), h.item.target_path.string()});
        try {
            journal = write_reindex_journal(folders.app, records);
        } catch (const std::system_error& e) {
            // Without a journal no file is moved to a holding name. Each marked item whose source
            // is readable is then reported as failed, while unmarked items still go through the
            // second phase.
            journal_error = e.code().message();
        }
    }

    std::vector<Held> held;
    for (const auto& h : to_hold) {
        const auto& item = h.item;
        if (!metadata_readable(item.source_path)) {
            SPDLOG_WARN("[Velmor] V2 Phase1: Source file not found: {}", debug_quoted(item.source_path));
            continue;
        }
        std::error_code ec;
        // This is a direct rename and not a copy, so from here on the holding file may be the only
        // one with this content.
        if (journal) fs::rename(item.source_path, h.holding, ec);
        const std::string reason = journal ? ec.message() : journal_error;
        if (!journal || ec) {
            SPDLOG_ERROR("[Velmor] V2 Phase1 Error: {} - {}", item.old_filename, reason);
            errors.push_back({item.old_filename, fmt::format("Move to temp failed: {}", reason)});
            continue;
        }
        SPDLOG_INFO("[Velmor] V2 Phase1: {} -> temp (circular dep)", item.old_filename);
        processed.insert(item.source_key());
        held.push_back(h);
    }
    reindex_common::pause_point("v2.after_phase1");

    std::vector<RenamedPlace> renamed;
    // Feeds both the response and the list for verification. It uses the name the rename returned,
    // since a taken target can lead to a different one, and verification must look where the file
    // really is.
    auto report = [&](const RenameItem& item, const std::string& final_name) {
        RenamedFile r{item.old_filename, final_name, item.subfolder, item.new_index};
        out.renamed.push_back(r);
        renamed.push_back({r, folder_of(item.target_path, folders.app) / final_name});
    };

    for (const auto& item : plan) {
        // Marked items are left out even if their move to a holding name failed; they aren't tried
        // again in this run.
        if (item.needs_temp) continue;
        // The key is recorded before the attempt, so a second item with the same source is skipped
        // even when the first one fails.
        if (!processed.insert(item.source_key()).second) continue;
        if (!metadata_readable(item.source_path)) {
            SPDLOG_WARN("[Velmor] V2 Phase2: Source file not found: {}", debug_quoted(item.source_path));
            continue;
        }
        auto result = rename_single_file_v2(item.source_path, item.target_path, folder_of(item.source_path, folders.app));
        if (!result.final_name) {
            SPDLOG_ERROR("[Velmor] V2 Phase2 Error: {} - {}", item.old_filename, result.error);
            errors.push_back({item.old_filename, result.error});
            continue;
        }
        SPDLOG_INFO("[Velmor] V2 Phase2: {} -> {}", item.old_filename, *result.final_name);
        report(item, *result.final_name);
    }
    reindex_common::pause_point("v2.after_phase2");

    // Held files go last, once the second phase has moved other files off the names they need. For
    // 1 -> 2 and 2 -> 3, file 2 is held, 1 becomes 2, and the held file becomes 3. In a swap both
    // files are held and both are placed here.
    for (std::size_t i = 0; i < held.size(); ++i) {
        const auto& [holding, item] = held[i];
        if (!metadata_readable(holding)) {
            SPDLOG_WARN("[Velmor] V2 Phase3: Temp file not found: {}", debug_quoted(holding));
            continue;
        }
        auto result = rename_single_file_v2(holding, item.target_path, folder_of(item.target_path, folders.app));
        if (!result.final_name) {
            SPDLOG_ERROR("[Velmor] V2 Phase3 Error: {} - {}", item.old_filename, result.error);
            errors.push_back({item.old_filename, result.error});
            continue;
        }
        SPDLOG_INFO("[Velmor] V2 Phase3: temp -> {} (was {})", *result.final_name, item.old_filename);
        report(item, *result.final_name);
        if (i == 0) reindex_common::pause_point("v2.after_first_phase3");
    }
    // A held file whose last phase failed keeps its journal entry: the next sweep puts it back.
    if (journal) retire_reindex_journal(*journal);

    auto verification = verify_reindex(renamed, manifest, folders.app);
    SPDLOG_INFO("[Velmor] reindex_shots_v2 complete: {} renamed, {} errors, {} missing", out.renamed.size(),
                errors.size(), verification.missing_files.size());
    // Validation errors count too, so one rejected operation makes success false even if all the
    // others were renamed. The flag has to be set before the next lines move the error list and
    // the verification away.
    out.success = errors.empty() && verification.missing_files.empty();
    out.errors = std::move(errors);
    out.manifest = std::move(manifest);
    out.verification = std::move(verification);
    return out;
}

}  // namespace

asio::awaitable<http::Response> reindex_shots_v2(http::Request& req) {
    auto body = req.json<ReindexShotsRequestV2>();
    const AppState& state = req.state<AppState>();
    // The lock isn't waited for: a second request gets a 409 at once. The guard lives in the
    // coroutine frame, so it is held across both awaits until the response is built.
    auto guard = state.exclusive->try_lock();
    if (!guard) {
        SPDLOG_WARN("[Velmor] reindex_shots_v2: Another reindex operation is in progress");
        throw AppError::new_("另一个重命名操作正在进行中，请稍后再试", 409);
    }
    // An empty request is a success with nothing to do, whereas a request whose operations were
    // all rejected fails below and carries its errors.
    if (body.operations.empty()) {
        co_return http::json_response(ReindexShotsResponseV2{true, {}, {}, std::nullopt, std::nullopt, "No operations"});
    }
    std::vector<ValidOperation> requested;
    for (const auto& op : body.operations)
        requested.push_back({op.old_filename, op.subfolder, op.new_index, op.new_counter});
    std::vector<ReindexError> errors;
    auto operations = validate_reindex_operations(requested, errors);
    if (operations.empty()) {
        co_return http::json_response(
            ReindexShotsResponseV2{false, {}, std::move(errors), std::nullopt, std::nullopt, "No valid operations"});
    }
    SPDLOG_INFO("[Velmor] reindex_shots_v2: Starting with {} operations", operations.size());
    auto folders = co_await resolve_reindex_folders(state);
    // The captures are references to locals of this coroutine, which stay alive because it is
    // suspended until the job has finished. The error list is copied into the call.
    auto job = [&] { return run_reindex_v2(operations, errors, folders); };
    auto answer = co_await http::blocking(std::move(job));
    co_return http::json_response(answer);
}

}  // namespace velmor::server::routes::file
