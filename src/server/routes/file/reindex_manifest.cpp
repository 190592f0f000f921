/*
 * Records which named files exist before a rename and checks afterwards that they are still
 * present somewhere. The manifest has to be made before anything moves, because a file that cannot
 * be found then is left out. The check tests presence only; the recorded digests and sizes are not
 * compared here.
 */
#include "server/routes/file/reindex_manifest.hpp"

#include <sys/stat.h>

#include <chrono>
#include <unordered_set>

#include "server/routes/file/reindex_common.hpp"
#include "server/routes/file/shot_names.hpp"

namespace velmor::server::routes::file {

namespace {
namespace fs = std::filesystem;

fs::path below(const fs::path& folder, const std::string& subfolder, const std::string& name) {
    return subfolder.empty() ? folder / name : folder / subfolder / name;
}
}  // namespace

BackupManifest create_backup_manifest(const std::vector<ValidOperation>& operations, const fs::path& app_output_dir) {
    BackupManifest manifest;
    std::unordered_set<std::string> seen;
    for (const auto& op : operations) {
        const std::string subfolder = op.subfolder.value_or("");
        // The key ignores case: "Shots" with "A.png" and "shots" with "a.png" both give
        // "shots|a.png", and only the first is recorded.
        if (!seen.insert(reindex_common::lower(subfolder) + "|" + reindex_common::lower(op.old_filename)).second) continue;
        const fs::path path = below(app_output_dir, subfolder, op.old_filename);
        if (!reindex_common::metadata_readable(path)) continue;
        auto digest = file_hash(path);
        struct stat st {};
        // The metadata length, also for a folder (an empty name names the folder itself).
        std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        manifest.files.push_back({op.old_filename, subfolder, digest.value_or(""), size});
    }
    manifest.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return manifest;
}

VerificationResult verify_reindex(const std::vector<RenamedPlace>& renamed, const BackupManifest& manifest,
                                  const fs::path& app_output_dir) {
    VerificationResult result;
    for (const auto& [r, final_path] : renamed) {
        if (reindex_common::metadata_readable(final_path)) ++result.total_found;
        else result.missing_files.push_back(r.subfolder + "/" + r.new_filename);
    }
    for (const auto& entry : manifest.files) {
        bool tested = false;
        for (const auto& [r, final_path] : renamed) {
            // Renamed files were already counted at their final path above, so their entries are
            // skipped here and not counted twice. Unlike the key of the manifest, this match is
            // exact in case.
            if (r.old_filename == entry.filename && r.subfolder == entry.subfolder) {
                tested = true;
                break;
            }
        }
        if (tested) continue;
        if (reindex_common::metadata_readable(below(app_output_dir, entry.subfolder, entry.filename))) ++result.total_found;
        else result.missing_files.push_back(entry.subfolder + "/" + entry.filename);
    }
    // The two totals count different sets: three renamed files present with two manifest entries,
    // both renamed, give three found of two expected. Absent files show in the missing list.
    result.total_expected = manifest.files.size();
    return result;
}

}  // namespace velmor::server::routes::file
