#include "server/routes/file/reindex_sweep.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "server/routes/file/reindex_common.hpp"
#include "server/routes/file/reindex_rename.hpp"
#include "server/routes/file/shot_names.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::file {

namespace {

namespace fs = std::filesystem;
using reindex_common::debug_quoted;

constexpr std::string_view JOURNAL_PREFIX = "_REINDEX_JOURNAL_";

bool is_staging_copy(std::string_view rest) {
    static const RE2 re("-?[0-9]+_[0-9a-f]+\\.tmp");
    return RE2::FullMatch(re2::StringPiece(rest.data(), rest.size()), re);
}

// The old name a two-phase temporary file carries, or empty (a holding file carries none).
std::string two_phase_old_name(std::string_view rest) {
    static const RE2 temp("TEMP_-?[0-9]+_(.+)");
    static const RE2 holding("TEMP_-?[0-9]+_[0-9a-f]{32}\\.tmp");
    std::string old;
    re2::StringPiece text(rest.data(), rest.size());
    if (RE2::FullMatch(text, holding) || !RE2::FullMatch(text, temp, &old)) return {};
    return old;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    return a.has_parent_path() && b.has_parent_path() && utils::storage::same_path(a.parent_path(), b.parent_path());
}

// Puts a file that may be the only copy of its content under `wanted`; a taken name with other
// bytes makes it take a free name instead (the verified rename decides).
bool restore(const fs::path& from, const fs::path& wanted) {
    auto result = rename_single_file_v2(from, wanted, wanted.parent_path());
    if (!result.final_name) {
        SPDLOG_WARN("[Velmor] Could not restore reindex file {}: {}", debug_quoted(from), result.error);
        return false;
    }
    SPDLOG_INFO("[Velmor] Restored interrupted reindex file {} as {}", debug_quoted(from), *result.final_name);
    return true;
}

bool recover_holding(const HoldingRecord& r) {
    const fs::path holding = r.holding, source = r.source, target = r.target;
    if (!reindex_common::metadata_readable(holding)) return true;
    if (!reindex_common::file_name_lossy(holding).starts_with("_REINDEX_TEMP_") || !same_folder(holding, source) ||
        !same_folder(holding, target)) {
        SPDLOG_WARN("[Velmor] Ignoring malformed reindex journal entry for {}", debug_quoted(holding));
        return true;
    }
    // On to the planned name, as the request meant (a copy already there with the same bytes is
    // dropped by the verified rename); when another file holds it, back to the old name; when
    // both are taken, a free name beside the target.
    const bool target_free = !reindex_common::metadata_readable(target);
    if (target_free || file_hash(target) == file_hash(holding) || reindex_common::metadata_readable(source))
        return restore(holding, target);
    return restore(holding, source);
}

void recover_journals(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> journals;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = reindex_common::file_name_lossy(it->path());
        if (name.starts_with(JOURNAL_PREFIX) && name.ends_with(".json")) journals.push_back(it->path());
    }
    for (const auto& journal : journals) {
        auto record = utils::storage::load_json<ReindexJournal>(journal);
        if (!record) {
            SPDLOG_WARN("[Velmor] Unreadable reindex journal kept: {}", debug_quoted(journal));
            continue;
        }
        for (const auto& entry : record->entries) recover_holding(entry);
        retire_reindex_journal(journal);
    }
}

}  // namespace

fs::path write_reindex_journal(const fs::path& app_output_dir, const std::vector<HoldingRecord>& entries) {
    fs::path path = app_output_dir / fmt::format("{}{}_{}.json", JOURNAL_PREFIX, reindex_common::utc_nanos(),
                                                 reindex_common::uuid_simple());
    utils::storage::save_json_atomic(path, ReindexJournal{entries});
    return path;
}

void retire_reindex_journal(const fs::path& journal) {
    auto record = utils::storage::load_json<ReindexJournal>(journal);
    if (!record) return;
    std::vector<HoldingRecord> remaining;
    for (const auto& entry : record->entries) {
        if (reindex_common::metadata_readable(entry.holding)) remaining.push_back(entry);
    }
    std::error_code ec;
    if (remaining.empty()) {
        fs::remove(journal, ec);
        return;
    }
    if (remaining.size() == record->entries.size()) return;
    try {
        utils::storage::save_json_atomic(journal, ReindexJournal{remaining});
    } catch (const std::exception& e) {
        SPDLOG_WARN("[Velmor] Could not update reindex journal {}: {}", debug_quoted(journal), e.what());
    }
}

void cleanup_dir(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> two_phase;
    // An explicit stack: the tree's depth costs heap, not call frames.
    std::vector<fs::directory_iterator> stack;
    {
        std::error_code ec;
        fs::directory_iterator root(folder, ec);
        if (ec) return;
        stack.push_back(std::move(root));
    }
    while (!stack.empty()) {
        auto& it = stack.back();
        if (it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::path path = it->path();
        const std::string name = reindex_common::file_name_lossy(path);
        std::error_code ec;
        // The link itself, never what it points to: a link can lead out of the output folder.
        const auto kind = fs::symlink_status(path, ec).type();
        it.increment(ec);
        if (ec) stack.back() = fs::directory_iterator();  // an unreadable entry ends this folder
        if (kind == fs::file_type::directory) {
            std::error_code sub_ec;
            fs::directory_iterator sub(path, sub_ec);
            if (!sub_ec) stack.push_back(std::move(sub));
            continue;
        }
        if (!name.starts_with(prefix) || kind != fs::file_type::regular) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        if (is_staging_copy(rest)) {
            std::error_code rm;
            if (fs::remove(path, rm)) SPDLOG_INFO("[Velmor] Cleaned up orphaned temp file: {}", debug_quoted(path));
            else if (rm) SPDLOG_WARN("[Velmor] Failed to cleanup temp file {}: {}", debug_quoted(path), rm.message());
        } else if (!two_phase_old_name(rest).empty()) {
            two_phase.push_back(path);
        } else if (rest.starts_with("TEMP_")) {
            SPDLOG_WARN("[Velmor] Keeping reindex holding file without journal: {}", debug_quoted(path));
        }
    }
    // Restored after the walk, so that no listing sees the files it creates.
    for (const auto& path : two_phase) {
        auto rest = reindex_common::file_name_lossy(path).substr(prefix.size());
        restore(path, path.parent_path() / two_phase_old_name(rest));
    }
}

void cleanup_orphaned_temp_files(const fs::path& folder) {
    recover_journals(folder);
    cleanup_dir(folder, REINDEX_PREFIX);
}

}  // namespace velmor::server::routes::file
