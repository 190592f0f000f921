/*
 * Turns folder and file names from requests into paths below the app or ComfyUI folders, and
 * decides where a view request is served from. Folders pass through
 * normalize_and_validate_rel_path and single names through is_safe_path_component before join_rel,
 * which checks nothing itself, puts them together. These checks look at the text alone and never
 * touch the disk. The coroutines copy what they need from the config in a short scope and then do
 * their file system work through http::blocking. resolve_view_source takes the result of
 * parse_view_request and yields either a local path or a ComfyUI URL.
 */
#include "server/routes/file/paths.hpp"

#include <system_error>

#include <fmt/format.h>

#include "http/blocking.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::file {
namespace {
namespace storage = utils::storage;

// Byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    // Plain ASCII and continuation bytes (0x80 to 0xBF) both end up here.
    return 1;
}

// A failed creation is dropped on purpose of the error code overload; callers notice it later,
// when a lookup in the folder finds nothing.
void create_quietly(const fs::path& dir) {
    std::error_code ec;
    if (!path_exists(dir)) fs::create_directories(dir, ec);
}

}  // namespace

bool path_exists(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    // Any status error counts as absent, including a folder that permissions keep out of reach.
    // Links are followed, so a dangling link is absent too.
    return !ec;
}

// Follows links, so a link to a regular file passes. Errors, a missing file among them, give
// false.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Throws a bad request for a path it refuses. An empty path is accepted and stands for the root
// folder itself.
void validate_path_safety(std::string_view path) {
    if (path.empty()) return;
    if (path == ".") throw AppError::bad_request("Path unsafe: current directory reference not allowed");
    // Matches the two dots anywhere, so a harmless-looking name such as "a..b" is refused as well.
    if (path.find("..") != std::string_view::npos) throw AppError::bad_request("Path unsafe: contains '..'");
    if (path[0] == '/' || path[0] == '\\') throw AppError::bad_request("Path unsafe: absolute path not allowed");
    if (path.find('\\') != std::string_view::npos) throw AppError::bad_request("Path unsafe: backslash not allowed");
    // Counted in characters, so a drive letter written as a two-byte letter still counts.
    const std::size_t first = utf8_length(static_cast<unsigned char>(path[0]));
    // "C:x" has its colon at index 1 and "é:x" at index 2, right after a two-byte letter, so both
    // are refused; "ab:c" passes. The size test keeps a cut-off sequence from being read past its
    // end.
    if (first < path.size() && path[first] == ':')
        throw AppError::bad_request("Path unsafe: absolute path not allowed");
}

// An empty name and "." pass this test, so callers for whom those matter check them separately.
bool is_safe_path_component(std::string_view name) {
    return name.find("..") == std::string_view::npos && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos;
}

// Converting first means a leading backslash is caught as an absolute path: "\x" becomes "/x" and
// is refused, while "a\b" becomes "a/b" and is accepted.
std::string normalize_and_validate_rel_path(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    validate_path_safety(out);
    return out;
}

asio::awaitable<fs::path> get_app_output_dir(const AppState& state) {
    fs::path dir;
    {
        // The inner scope ends the life of cfg before the disk work, so the config is not held
        // while this coroutine waits.
        auto cfg = co_await state.config->read();
        dir = storage::get_app_output_dir(*cfg, state.data_dir());
    }
    auto job = [dir] { create_quietly(dir); };
    co_await http::blocking(std::move(job));
    co_return dir;
}

// Falls back to the app folder when ComfyUI is not configured or its output folder is absent.
// Callers that use both folders must therefore compare them. The ComfyUI folder is never created
// here, unlike the app one.
asio::awaitable<fs::path> get_comfy_output_dir(const AppState& state) {
    std::string comfy_dir;
    {
        auto cfg = co_await state.config->read();
        comfy_dir = cfg->comfyui_dir;
    }
    if (!comfy_dir.empty()) {
        fs::path output = fs::path(comfy_dir) / "output";
        auto job = [comfy_dir, output] { return path_exists(comfy_dir) && path_exists(output); };
        if (co_await http::blocking(std::move(job))) co_return output;
    }
    co_return co_await get_app_output_dir(state);
}

bool is_comfy_view_type(std::string_view type) {
    return type == "output" || type == "input" || type == "temp";
}

ViewRequest parse_view_request(std::string_view filename, const std::optional<std::string>& subfolder,
                               const std::optional<std::string>& type, std::string_view default_type) {
    if (filename.empty()) throw AppError::bad_request("文件名不能为空");
    if (!is_safe_path_component(filename) || filename == ".") throw AppError::bad_request("文件名不安全");
    ViewRequest out;
    out.filename = std::string(filename);
    out.subfolder = normalize_and_validate_rel_path(subfolder.value_or(""));
    // The default replaces a missing type only, and the value is not checked here;
    // resolve_view_source does that if it has to build a URL.
    out.type = type ? *type : std::string(default_type);
    return out;
}

// Tries the ComfyUI input folder (for type "input"), the app folder, then the ComfyUI output
// folder, and returns the first regular file. If none has it, the result is a URL on the ComfyUI
// server.
asio::awaitable<ViewSource> resolve_view_source(const AppState& state, const ViewRequest& request) {
    std::string comfy_dir, comfy_url;
    fs::path app_dir;
    {
        auto cfg = co_await state.config->read();
        comfy_dir = cfg->comfyui_dir;
        comfy_url = cfg->comfyui_url;
        app_dir = storage::get_app_output_dir(*cfg, state.data_dir());
    }
    // One trip to the blocking pool for every existence test of the search.
    auto search = [&]() -> std::optional<fs::path> {
        if (request.type == "input" && !comfy_dir.empty()) {
            auto candidate = join_rel(fs::path(comfy_dir) / "input", request.subfolder, request.filename);
            if (is_regular(candidate)) return candidate;
        }
        create_quietly(app_dir);
        auto candidate = join_rel(app_dir, request.subfolder, request.filename);
        if (is_regular(candidate)) return candidate;
        // Starting from app_dir makes the same_path test below skip the second lookup when ComfyUI
        // has no output folder.
        fs::path comfy_output = app_dir;
        if (!comfy_dir.empty() && path_exists(comfy_dir) && path_exists(fs::path(comfy_dir) / "output"))
            comfy_output = fs::path(comfy_dir) / "output";
        if (!storage::same_path(comfy_output, app_dir)) {
            candidate = join_rel(comfy_output, request.subfolder, request.filename);
            if (is_regular(candidate)) return candidate;
        }
        return std::nullopt;
    };
    if (auto found = co_await http::blocking(std::ref(search))) {
        co_return ViewSource{ViewSource::Kind::Local, std::move(*found), {}};
    }
    // Reached after the local search has missed, so a file found on disk is served even with a
    // type ComfyUI would not know.
    if (!is_comfy_view_type(request.type)) throw AppError::bad_request("type 无效: " + request.type);
    // Values are encoded one by one: filename "a b.png" with type "output" gives
    // /view?filename=a%20b.png&type=output, and a subfolder "x/y" is sent as x%2Fy.
    std::string url = request.subfolder.empty()
                          ? fmt::format("{}/view?filename={}&type={}", comfy_url, percent_encode(request.filename),
                                        percent_encode(request.type))
                          : fmt::format("{}/view?filename={}&subfolder={}&type={}", comfy_url,
                                        percent_encode(request.filename), percent_encode(request.subfolder),
                                        percent_encode(request.type));
    co_return ViewSource{ViewSource::Kind::Remote, {}, std::move(url)};
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: a negative char would make c >> 4 negative and index outside hex.
    // Byte 0xC3 gives 12 and 3, so "%C3".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// An absolute name or subfolder would replace base under the rules of operator/=, so both must
// have been checked beforehand.
fs::path join_rel(const fs::path& base, std::string_view subfolder, std::string_view name) {
    fs::path p = base;
    if (!subfolder.empty()) p /= fs::path(std::string(subfolder));
    p /= fs::path(std::string(name));
    return p;
}

std::string path_text(const fs::path& path) { return storage::utf8_lossy(path.native()); }

// Escapes quotes, backslashes and control characters, so a file name containing a line break still
// takes up one log line.
std::string debug_quoted(std::string_view text) {
    std::string s = storage::utf8_lossy(text);
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string debug_quoted(const fs::path& path) { return debug_quoted(std::string_view(path.native())); }

}  // namespace velmor::server::routes::file
