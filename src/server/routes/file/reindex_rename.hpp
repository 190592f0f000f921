// Verified single-file rename: the source is copied to a staging name, the copy's digest is
// compared with the source's, the copy is renamed to the final name and checked again, and only
// then is the source removed, so the content always stands whole under at least one name.
// A target with the same bytes makes the source a duplicate; a target with other bytes is never
// overwritten (the file gets a free name beside it). Blocking; safe from any thread, takes no
// lock (callers serialise through the reindex lock).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmor::server::routes::file {

// Staging copies: "_REINDEX_<nanoseconds>_<uuid>.tmp". They only ever hold a copy.
inline constexpr std::string_view REINDEX_PREFIX = "_REINDEX_";

struct SingleRenameResult {
    std::optional<std::string> final_name;  // set on success
    std::string error;                      // the report's error text otherwise
};

SingleRenameResult rename_single_file_v2(const std::filesystem::path& source, const std::filesystem::path& target,
                                         const std::filesystem::path& staging_dir);

}  // namespace velmor::server::routes::file
