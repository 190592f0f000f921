// Media locations of the file routes: the rules every client-given relative path and file name
// must pass, the two output-folder resolvers, and the two steps that turn a /view-style request
// (filename, subfolder, type) into a local file or a ComfyUI /view address.
//
// The path rules are pure and safe from any thread; other route groups call them too, so their
// order and texts are fixed. The resolvers take the configuration's read lock only while a folder
// or an address is computed and do their file-system work on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/state.hpp"

namespace velmor::server::routes::file {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Throws AppError 400 when a relative path is unsafe as given (no normalising).
void validate_path_safety(std::string_view path);
// False when the name holds "..", "/" or "\" anywhere; the empty text and "." pass.
bool is_safe_path_component(std::string_view name);
// Backslashes become slashes, then validate_path_safety; nothing else changes.
std::string normalize_and_validate_rel_path(std::string_view path);

// The application output folder from the configuration, created when missing (a failure to
// create is left for later file operations to report).
asio::awaitable<fs::path> get_app_output_dir(const AppState& state);
// `comfyui_dir`/output when both exist, else the application output folder.
asio::awaitable<fs::path> get_comfy_output_dir(const AppState& state);

struct ViewRequest {
    std::string filename;   // one path component
    std::string subfolder;  // normalised, possibly empty
    std::string type;
};

struct ViewSource {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    fs::path path;    // Local
    std::string url;  // Remote: the ComfyUI server's own /view address
};

// The folder kinds ComfyUI's /view knows; nothing else is ever put into its address.
bool is_comfy_view_type(std::string_view type);

ViewRequest parse_view_request(std::string_view filename, const std::optional<std::string>& subfolder,
                               const std::optional<std::string>& type, std::string_view default_type);
// ComfyUI input folder (type "input" only), then the application output folder, then the ComfyUI
// output folder; else the ComfyUI server. A remote address carries percent-encoded values and is
// refused (400) for a type ComfyUI does not know.
asio::awaitable<ViewSource> resolve_view_source(const AppState& state, const ViewRequest& request);

// Percent-encoding of one URL component: only ASCII letters, digits and - _ . ~ stay as they are.
std::string percent_encode(std::string_view text);

// "Exists": the metadata can be read, symbolic links followed.
bool path_exists(const fs::path& path);
// A regular file, symbolic links followed.
bool is_regular(const fs::path& path);

// `base`, then `subfolder` when it is not empty, then `name`.
fs::path join_rel(const fs::path& base, std::string_view subfolder, std::string_view name);
// A path as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string path_text(const fs::path& path);
// A path in the quoted, escaped debug form the log lines use.
std::string debug_quoted(const fs::path& path);
// Call it qualified (file::quoted): unqualified, a std::string argument finds std::quoted too.
inline std::string quoted(const fs::path& path) { return debug_quoted(path); }
inline std::string quoted(std::string_view text) { return debug_quoted(text); }
std::string debug_quoted(std::string_view text);
inline std::string debug_quoted(const std::string& text) { return debug_quoted(std::string_view(text)); }
inline std::string debug_quoted(const char* text) { return debug_quoted(std::string_view(text)); }

}  // namespace velmor::server::routes::file
