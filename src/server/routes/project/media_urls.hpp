// Media references in project files: the URL forms the project routes write (output view URLs,
// local file URLs), reading such texts back into paths relative to the output folder, the
// safety rule for those paths, the rewrite of one media field after media moved, and the merge
// of preview candidates.
//
// Plain functions, safe from any thread. Only apply_optional_media_url touches the disk (it
// tests whether files exist) and belongs on the blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::server::routes::project {

namespace fs = std::filesystem;

// The tally of a relink run; its owner creates it and reads it afterwards.
struct LegacyMediaRelinkStats {
    std::vector<std::string> warnings;  // at most 20
    std::size_t rewritten = 0;
    std::size_t unresolved = 0;
};

// The decoded value of the first `name=` pair after the first "?"; none when a pair without
// "=" comes first, or the decoded bytes are not UTF-8.
std::optional<std::string> decode_query_param(std::string_view url, std::string_view name);
// http://, https://, data: or blob: (ASCII case ignored, after trimming).
bool is_passthrough_media_url(std::string_view text);
// "/view?filename=..&subfolder=..&type=output"; none when the path has no final file name.
std::optional<std::string> build_output_view_url(const fs::path& relative);
// "/velmor/local_file?path=..".
std::string build_local_file_url(const fs::path& path);
// A legacy path text relative to the output folder ("output/" prefixes and leading "/" gone).
std::optional<std::string> normalize_relative_output_path(std::string_view text);
// Returns `path` when it is a relative path without root, drive or ".." components; throws
// AppError 400 naming `label` otherwise.
fs::path ensure_safe_output_relative_path(const fs::path& path, std::string_view label);
// Texts of a, then b, without empty texts and repeats, at most `limit` of them.
std::vector<std::string> merge_preview_candidates(const std::vector<std::string>& a,
                                                  const std::vector<std::string>& b, std::size_t limit);
// Rewrites `field` to the current form of the media it names inside `output_dir` (a view URL,
// or a local file URL for files elsewhere). True when the field changed. Blocking.
bool apply_optional_media_url(std::optional<std::string>& field, const std::optional<std::string>& filename,
                              const std::optional<std::string>& subfolder, const fs::path& output_dir,
                              std::string_view label, LegacyMediaRelinkStats& stats);

// Shared pieces of the media reference readers.
// `path` with `base` removed from its front, by components and without touching the disk;
// none when `base` is not a prefix.
std::optional<fs::path> strip_path_prefix(const fs::path& path, const fs::path& base);
// The UTF-8 text percent-encoded: only ASCII letters, digits and - _ . ~ stay.
std::string percent_encode_component(std::string_view text);
// "+" as blank and %XX decoded; none when the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space);

}  // namespace velmor::server::routes::project
