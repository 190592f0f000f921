/*
 * Prepares a reindex: it filters the requested operations, finds the two output folders and strips
 * trailing underscores from media file names. Validation settles the subfolder form that later
 * steps build paths from. The tidy pass changes names on disk and fills a map, which planning
 * needs in order to find files that were requested under their old names.
 */
#include "server/routes/file/reindex_steps.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "server/routes/file/paths.hpp"
#include "server/routes/file/reindex_common.hpp"
#include "server/routes/file/shot_names.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::file {

namespace {

// Takes the extension without its dot and folds ASCII letters only. The parameter is a copy, so
// the caller's "PNG" keeps its case in the clean name.
bool tidy_extension(std::string ext) {
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    static constexpr std::string_view kinds[] = {"png", "jpg", "mp4", "gif", "jpeg", "webp", "webm"};
    return std::find(std::begin(kinds), std::end(kinds), ext) != std::end(kinds);
}

void tidy_folder(const fs::path& folder, TidyStyle style, CleanupMap& map) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // The listing is finished before the first rename, because an iterator may or may not show
    // entries that are added or removed while it runs. An error ends the listing, and the entries
    // gathered so far are still handled.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    const bool planned = style == TidyStyle::Planned;
    for (const auto& path : entries) {
        const std::string name = reindex_common::file_name_lossy(path);
        const fs::path as_name = fs::path(name);
        if (!as_name.has_extension()) continue;
        std::string ext = as_name.extension().native().substr(1);
        std::string stem = as_name.stem().native();
        // For "x_3_00001_.png" the stem is "x_3_00001_" and the extension "png", so it passes and
        // becomes "x_3_00001.png". A name such as "x_3_00001.png" stops here.
        if (stem.empty() || stem.back() != '_' || !tidy_extension(ext)) continue;
        while (!stem.empty() && stem.back() == '_') stem.pop_back();
        const std::string clean = stem + "." + ext;
        const fs::path clean_path = folder / clean;
        if (!reindex_common::metadata_readable(clean_path)) {
            std::error_code rn;
            fs::rename(path, clean_path, rn);
            // A failed rename adds no map entry, so the old name remains the one that planning
            // looks for.
            if (rn) continue;
            map[name] = clean;
            if (planned) SPDLOG_INFO("[Velmor] V2 Cleanup: {} -> {}", name, clean);
            else SPDLOG_INFO("[Velmor] Cleanup: {} -> {}", name, clean);
            continue;
        }
        auto a = file_hash(path);
        auto b = file_hash(clean_path);
        // The clean name is taken. The underscored file goes only if both digests exist and agree;
        // otherwise both files stay as they are.
        if (!a || a != b) continue;
        std::error_code rm;
        fs::remove(path, rm);
        if (planned) SPDLOG_INFO("[Velmor] V2 Cleanup: Removed duplicate {}", name);
        else SPDLOG_INFO("[Velmor] Cleanup: Removed duplicate {} (same as {})", name, clean);
    }
}

}  // namespace

std::vector<ValidOperation> validate_reindex_operations(const std::vector<ValidOperation>& operations,
                                                        std::vector<ReindexError>& errors) {
    std::vector<ValidOperation> valid;
    for (const auto& op : operations) {
        if (!is_safe_path_component(op.old_filename)) {
            errors.push_back({op.old_filename, "Invalid filename"});
            continue;
        }
        std::string subfolder;
        try {
            // Only AppError marks the operation as invalid; other exceptions leave the function.
            subfolder = normalize_and_validate_rel_path(op.subfolder.value_or(""));
        } catch (const AppError&) {
            errors.push_back({op.old_filename, "Invalid subfolder"});
            continue;
        }
        ValidOperation v = op;
        // Callers can take a present subfolder to be non-empty.
        v.subfolder = subfolder.empty() ? std::nullopt : std::optional(subfolder);
        valid.push_back(std::move(v));
    }
    return valid;
}

asio::awaitable<ReindexFolders> resolve_reindex_folders(const AppState& state) {
    ReindexFolders folders;
    folders.app = co_await get_app_output_dir(state);
    std::string comfyui_dir;
    {
        auto cfg = co_await state.config->read();
        comfyui_dir = cfg->comfyui_dir;
    }
    // With no directory configured both folders are equal, and the plan then searches a single
    // root.
    folders.comfy = comfyui_dir.empty() ? folders.app : fs::path(comfyui_dir) / "output";
    co_return folders;
}

void tidy_trailing_underscores(const std::vector<fs::path>& folders, TidyStyle style, CleanupMap& map) {
    std::vector<fs::path> seen;
    for (const auto& folder : folders) {
        if (!reindex_common::metadata_readable(folder)) continue;
        // Several operations often name the same subfolder, so each folder is tidied once,
        // whatever spelling of its path comes first.
        if (std::any_of(seen.begin(), seen.end(), [&](const fs::path& s) { return utils::storage::same_path(s, folder); }))
            continue;
        seen.push_back(folder);
        tidy_folder(folder, style, map);
    }
}

}  // namespace velmor::server::routes::file
