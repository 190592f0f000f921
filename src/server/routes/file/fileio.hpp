// File writes of the file routes that never leave a partial file at the final name: the bytes go
// to a hidden temporary sibling first, which is then renamed over the target (replace) or linked
// to it only when the name is still free (exclusive). Blocking; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmor::server::routes::file {

namespace fs = std::filesystem;

// A hidden name beside `target`, unique within the process: ".<name>.<pid>.<n>.part".
fs::path temp_sibling(const fs::path& target);

// Throw std::system_error; the temporary file is removed on every failure.
void write_replace(const fs::path& target, std::string_view bytes);
void copy_replace(const fs::path& source, const fs::path& target);
// False, with nothing written, when something already holds the target name.
bool write_exclusive(const fs::path& target, std::string_view bytes);
bool copy_exclusive(const fs::path& source, const fs::path& target);

// Publish a complete file written elsewhere (an upload spooled while it arrived) without copying
// it where the file system allows: a hard link or a rename, falling back to a copy through a
// temporary sibling when `staged` is on another file system. `staged` itself is left in place.
bool link_exclusive(const fs::path& staged, const fs::path& target);
void link_replace(const fs::path& staged, const fs::path& target);

}  // namespace velmor::server::routes::file
