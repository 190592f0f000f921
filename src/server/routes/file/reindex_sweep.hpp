// Leftover reindex temporary files. A reindex that fails or is killed can leave three kinds of
// "_REINDEX_" files behind, and only one of them is disposable:
//   - staging copies "_REINDEX_<ns>_<uuid>.tmp" of the verified rename: always a mere copy;
//     the sweep removes them;
//   - holding files "_REINDEX_TEMP_<ns>_<uuid>.tmp" of the rename-plan route: the moved file
//     itself. The route lists them in a journal "_REINDEX_JOURNAL_<ns>_<uuid>.json" in the
//     application output folder before it moves anything; the sweep puts each one under its
//     planned name (or, when another file holds that, back under its old name) and retires the
//     journal;
//   - temporary files "_REINDEX_TEMP_<ns>_<old name>" of the two-phase route: the moved file
//     itself, carrying its old name; the sweep puts it back under that name.
// Nothing that may hold the only copy of a file is ever removed, and symbolic links are never
// followed. Blocking; callers hold the reindex lock so that no reindex runs meanwhile.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace velmor::server::routes::file {

struct HoldingRecord {
    std::string holding;  // absolute paths; all three lie in one folder
    std::string source;
    std::string target;
};

struct ReindexJournal {
    std::vector<HoldingRecord> entries;
};

// Writes a new journal into `app_output_dir` (synced to disk) and returns its path.
std::filesystem::path write_reindex_journal(const std::filesystem::path& app_output_dir,
                                            const std::vector<HoldingRecord>& entries);
// Keeps only the entries whose holding file still exists; removes the journal when none does.
void retire_reindex_journal(const std::filesystem::path& journal);

// Restores what the journals of `app_output_dir` list, then walks the tree below it: staging
// copies are removed, temporary files of the two-phase route restored.
void cleanup_orphaned_temp_files(const std::filesystem::path& folder);
void cleanup_dir(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace velmor::server::routes::file

namespace velmor {
template <> inline constexpr auto json::form<server::routes::file::HoldingRecord> = json::record(
    json::field("holding", &server::routes::file::HoldingRecord::holding),
    json::field("source", &server::routes::file::HoldingRecord::source),
    json::field("target", &server::routes::file::HoldingRecord::target));
template <> inline constexpr auto json::form<server::routes::file::ReindexJournal> = json::record(
    json::field("entries", &server::routes::file::ReindexJournal::entries));
}  // namespace velmor
