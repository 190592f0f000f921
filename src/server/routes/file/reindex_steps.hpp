// Steps that both reindex routes take before they rename anything: validating the operations,
// resolving the two output folders, and tidying names that end in underscores. Validation is
// pure; the folder resolution is a coroutine; the tidy pass blocks (blocking pool only).
#pragma once

#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/routes/file/reindex.hpp"
#include "server/routes/file/reindex_plan.hpp"
#include "server/state.hpp"

namespace velmor::server::routes::file {

struct ReindexFolders {
    std::filesystem::path app;    // created when missing
    std::filesystem::path comfy;  // `comfyui_dir`/output, or the same path as `app`
};

// An operation whose name holds "..", "/" or "\" gets "Invalid filename"; an unsafe subfolder
// "Invalid subfolder". The survivors carry the normalised subfolder (absent when empty).
std::vector<ValidOperation> validate_reindex_operations(const std::vector<ValidOperation>& operations,
                                                        std::vector<ReindexError>& errors);

boost::asio::awaitable<ReindexFolders> resolve_reindex_folders(const AppState& state);

enum class TidyStyle { TwoPhase, Planned };

// Renames x_3_00001_.png to x_3_00001.png in each folder (or removes it when the clean name
// holds the same bytes), recording old -> clean names in `map`.
void tidy_trailing_underscores(const std::vector<std::filesystem::path>& folders, TidyStyle style, CleanupMap& map);

}  // namespace velmor::server::routes::file
