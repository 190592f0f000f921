// Small helpers shared by the shot-name and reindex modules: log quoting of paths and texts,
// time stamps and UUIDs for temporary names, lossy file names, key lowering, existence tests,
// and the test seam that pauses a reindex between its phases.
// All functions are safe to call from any thread; metadata_readable() and pause_point() block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/routes/file/paths.hpp"

namespace velmor::server::routes::file::reindex_common {

namespace fs = std::filesystem;

// A text or path in double quotes with backslash escapes, as log lines show them.
using file::debug_quoted;
// `Some("…")` or `None`, as digests appear in error texts.
std::string debug_digest(const std::optional<std::string>& digest);

// Nanoseconds since the Unix epoch (UTC); 0 when the clock is out of range.
std::int64_t utc_nanos();
// A random version-4 UUID as 32 lowercase hex digits.
std::string uuid_simple();

// The last component as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string file_name_lossy(const fs::path& path);
// Unicode lower case of the whole text (simple case mapping).
std::string lower(std::string_view text);
// Metadata readable, symbolic links followed.
bool metadata_readable(const fs::path& path);

// Test seam: when VELMOR_TEST_REINDEX_PAUSE names this point, the process writes the file named
// by VELMOR_TEST_REINDEX_PAUSE_MARKER and sleeps (up to a minute) so that a test can kill it
// there. Read once; does nothing in normal use.
void pause_point(std::string_view point);

}  // namespace velmor::server::routes::file::reindex_common
