// The backup manifest of a rename-plan reindex (the named files that exist, with digest and
// size, before anything changes) and the verification afterwards that every file the request
// should have left behind is present. Both live only in the route's answer. Blocking (digests
// and metadata reads); safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "server/routes/file/reindex.hpp"
#include "server/routes/file/reindex_plan.hpp"

namespace velmor::server::routes::file {

struct ManifestEntry {
    std::string filename;
    std::string subfolder;
    std::string hash;  // empty when the digest could not be computed
    std::uint64_t size = 0;
};

struct BackupManifest {
    std::int64_t timestamp = 0;
    std::vector<ManifestEntry> files;
};

struct VerificationResult {
    std::uint64_t total_expected = 0;
    std::uint64_t total_found = 0;
    std::vector<std::string> missing_files;
    std::vector<std::string> extra_files;  // always empty
};

BackupManifest create_backup_manifest(const std::vector<ValidOperation>& operations,
                                      const std::filesystem::path& app_output_dir);

// A renamed file with the path it finally got, so that it is looked for in the output folder
// where the rename happened.
struct RenamedPlace {
    RenamedFile file;
    std::filesystem::path final_path;
};

// Manifest entries whose file was not renamed are looked for in the application output folder.
VerificationResult verify_reindex(const std::vector<RenamedPlace>& renamed, const BackupManifest& manifest,
                                  const std::filesystem::path& app_output_dir);

}  // namespace velmor::server::routes::file

namespace velmor {
template <> inline constexpr auto json::form<server::routes::file::ManifestEntry> = json::record(
    json::field("filename", &server::routes::file::ManifestEntry::filename),
    json::field("subfolder", &server::routes::file::ManifestEntry::subfolder),
    json::field("hash", &server::routes::file::ManifestEntry::hash),
    json::field("size", &server::routes::file::ManifestEntry::size));
template <> inline constexpr auto json::form<server::routes::file::BackupManifest> = json::record(
    json::field("timestamp", &server::routes::file::BackupManifest::timestamp),
    json::field("files", &server::routes::file::BackupManifest::files));
template <> inline constexpr auto json::form<server::routes::file::VerificationResult> = json::record(
    json::field("total_expected", &server::routes::file::VerificationResult::total_expected),
    json::field("total_found", &server::routes::file::VerificationResult::total_found),
    json::field("missing_files", &server::routes::file::VerificationResult::missing_files),
    json::field("extra_files", &server::routes::file::VerificationResult::extra_files));
}  // namespace velmor
