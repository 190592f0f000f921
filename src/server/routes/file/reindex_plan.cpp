/*
 * Turns operations into rename items, one for each output root where the source is found, then
 * marks and orders them. The build step works out names and reads metadata to see which sources
 * exist, the marking step compares the keys of all items, and the sort relies on those marks, so
 * marking has to come first. Nothing is renamed here.
 */
#include "server/routes/file/reindex_plan.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/routes/file/reindex_common.hpp"
#include "server/routes/file/shot_names.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::file {

namespace {

namespace fs = std::filesystem;
using reindex_common::lower;

std::string slashed(const std::optional<std::string>& subfolder) {
    std::string s = subfolder.value_or("");
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Lowering both parts makes names that differ only in case collide: "Scenes" with "A_2.png" gives
// the same key as "scenes" with "a_2.png".
std::string key_of(std::string_view subfolder, std::string_view name) {
    return lower(subfolder) + "|" + lower(name);
}

}  // namespace

std::string RenameItem::source_key() const { return key_of(subfolder, old_filename); }
std::string RenameItem::target_key() const { return key_of(subfolder, new_filename); }

std::vector<RenameItem> build_rename_plan_v2(const std::vector<ValidOperation>& operations,
                                             const fs::path& app_output_dir, const fs::path& comfy_output_dir,
                                             const CleanupMap& cleanup_map) {
    std::vector<RenameItem> plan;
    std::unordered_set<std::string> claimed;
    // If both settings lead to one folder, a second root would list each file twice.
    const bool distinct_roots = !utils::storage::same_path(app_output_dir, comfy_output_dir);

    for (const auto& op : operations) {
        auto mapped = cleanup_map.find(op.old_filename);
        const std::string name = mapped != cleanup_map.end() ? mapped->second : op.old_filename;
        const std::string subfolder = slashed(op.subfolder);
        if (name.empty()) continue;
        if (name.find("..") != std::string::npos || subfolder.find("..") != std::string::npos) {
            SPDLOG_WARN("[Velmor] Skipping unsafe path: {} / {}", subfolder, name);
            continue;
        }
        auto parsed = parse_filename_for_reindex(name);
        if (!parsed) {
            SPDLOG_DEBUG("[Velmor] Cannot parse filename, skipping: {}", name);
            continue;
        }
        // Shots compare as text, so for index 3 a shot "3" is left alone while "03" would be
        // rewritten. A new counter lets the item through even when the shot matches.
        if (parsed->shot == fmt::format("{}", op.new_index) && !op.new_counter) continue;

        const auto counter = op.new_counter ? op.new_counter : parsed->counter;
        const std::string new_name = build_new_filename(parsed->prefix, op.new_index, counter, parsed->extension);
        // The first operation to claim a target keeps it and later ones are dropped. The claim is
        // made once per operation, before the loop over roots, so copies in both roots share it.
        if (!claimed.insert(key_of(subfolder, new_name)).second) continue;

        std::vector<fs::path> roots{app_output_dir};
        if (distinct_roots) roots.push_back(comfy_output_dir);
        for (const auto& root : roots) {
            fs::path source = subfolder.empty() ? root / name : root / subfolder / name;
            if (!reindex_common::metadata_readable(source)) continue;
            fs::path folder = source.has_parent_path() ? source.parent_path() : root;
            plan.push_back(RenameItem{source, folder / new_name, name, new_name, subfolder, op.new_index, false});
        }
    }
    return plan;
}

std::vector<RenameItem> resolve_circular_dependencies(std::vector<RenameItem> plan) {
    std::unordered_set<std::string> targets;
    // All targets must be known before a source is tested. With 1 -> 2 and 2 -> 3 only the second
    // item is marked, since 2 is the first one's target; a swap of 1 and 2 marks both.
    for (const auto& item : plan) targets.insert(item.target_key());
    for (auto& item : plan) {
        auto source = item.source_key();
        if (targets.count(source) && source != item.target_key()) {
            item.needs_temp = true;
            SPDLOG_DEBUG("[Velmor] Circular dependency detected: {} -> {}", item.old_filename, item.new_filename);
        }
    }
    return plan;
}

void sort_rename_plan(std::vector<RenameItem>& plan) {
    // Names compare as text, so "a_10.png" precedes "a_2.png". Stability keeps the app root's item
    // ahead of the comfy root's for the same file.
    std::stable_sort(plan.begin(), plan.end(), [](const RenameItem& a, const RenameItem& b) {
        if (a.needs_temp != b.needs_temp) return a.needs_temp;
        return a.subfolder + "|" + a.old_filename < b.subfolder + "|" + b.old_filename;
    });
}

}  // namespace velmor::server::routes::file
