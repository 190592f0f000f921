// Shot media file names: the grammar that reads and writes names such as demo_ep01_3_00001.png
// (prefix, shot number, optional counter, extension), the content digest with which reindexing
// tells whether two files hold the same bytes, and the search for a free name beside a file.
//
// The name functions are pure and thread-safe (the patterns are compiled once, process-wide).
// file_hash and generate_unique_filename block on the file system and belong on the blocking
// pool; generate_unique_filename reserves nothing, so another writer may take the name first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::server::routes::file {

struct ParsedShotMediaName {
    std::string prefix;
    std::string shot;                    // the digits as written, leading zeros kept
    std::optional<std::string> counter;  // the digits as written
    std::string extension;               // "." and the extension, or empty
    bool operator==(const ParsedShotMediaName&) const = default;
};

// Reads the last component of `name` after stripping its decorations (repeated shot/counter
// pairs, hash, "reindexed" and copy suffixes, trailing underscores); none when it is not a shot
// media name.
std::optional<ParsedShotMediaName> parse_filename_for_reindex(std::string_view name);

std::string build_new_filename(std::string_view prefix, std::int32_t shot,
                               const std::optional<std::string>& counter, std::string_view extension);

// SHA-256 of the whole file as 64 lowercase hex digits; none when it cannot be opened or read.
std::optional<std::string> file_hash(const std::filesystem::path& path);

// A path in the same folder where nothing exists yet, by raising the name's counter or
// appending one; never `path` itself. Falls back to a UUID name after counter 99999.
std::filesystem::path generate_unique_filename(const std::filesystem::path& path);

}  // namespace velmor::server::routes::file
