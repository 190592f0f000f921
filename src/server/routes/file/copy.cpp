// Copies between the output folders: a ComfyUI output into the application (from disk or from
// the ComfyUI server), and an application file into the ComfyUI input folder.
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http/blocking.hpp"
#include "http/client/client.hpp"
#include "json/json.hpp"
#include "server/routes/file/fileio.hpp"
#include "server/routes/file/handlers.hpp"
#include "server/routes/file/paths.hpp"
#include "server/routes/file/uploads.hpp"
#include "server/routes/file/view.hpp"
#include "server/utils/error.hpp"
#include "server/utils/http.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::file {

// subfolder is where the file lies in the ComfyUI output, target_subfolder where it goes in the
// application's. auto_counter takes effect only together with a non-empty prefix.
struct CopyOutputToAppRequest {
    std::string filename;
    std::optional<std::string> subfolder;
    std::optional<bool> auto_counter;
    std::optional<std::string> prefix, target_subfolder;
};
// filename is the name the copy really got, which can differ from the requested one after counting
// or renaming. original_filename holds the requested name after clean_filename.
struct CopyOutputToAppResponse {
    bool success = true;
    std::string url, filename;
    std::optional<std::string> original_filename;
    std::string subfolder, app_path;
};
// The source is looked up in the application's output folder. Without a target_filename the copy
// keeps the source name.
struct CopyToComfyuiInputRequest {
    std::string source_filename;
    std::optional<std::string> source_subfolder, target_filename;
};
// A successful copy fills in the name and both paths and leaves error empty; failures in this
// handler are thrown as AppError instead.
struct CopyToComfyuiInputResponse {
    bool success = true;
    std::optional<std::string> input_filename, source_path, target_path, error;
};

// Drops the underscores that end the base name and keeps the extension: "img_00001_.png" becomes
// "img_00001.png". A name made only of underscores becomes empty, which place_copy allows for.
std::string clean_filename(std::string_view name) {
    auto strip = [](std::string_view s) {
        while (!s.empty() && s.back() == '_') s.remove_suffix(1);
        return std::string(s);
    };
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return strip(name);
    // Splits at the last dot, even a leading one, so "a_.tar.gz" keeps its underscore: the base
    // here is "a_.tar".
    return strip(name.substr(0, dot)) + std::string(name.substr(dot));
}

}  // namespace velmor::server::routes::file

namespace velmor {
namespace fc = server::routes::file;
template <>
inline constexpr auto json::form<fc::CopyOutputToAppRequest> =
    json::record(json::field("filename", &fc::CopyOutputToAppRequest::filename),
                 json::field("subfolder", &fc::CopyOutputToAppRequest::subfolder),
                 json::field("auto_counter", &fc::CopyOutputToAppRequest::auto_counter),
                 json::field("prefix", &fc::CopyOutputToAppRequest::prefix),
                 json::field("target_subfolder", &fc::CopyOutputToAppRequest::target_subfolder));
// original_filename is the one key marked skip_if_none; the others have a value in every reply.
template <>
inline constexpr auto json::form<fc::CopyOutputToAppResponse> =
    json::record(json::field("success", &fc::CopyOutputToAppResponse::success),
                 json::field("url", &fc::CopyOutputToAppResponse::url),
                 json::field("filename", &fc::CopyOutputToAppResponse::filename),
                 json::field("original_filename", &fc::CopyOutputToAppResponse::original_filename).skip_if_none(),
                 json::field("subfolder", &fc::CopyOutputToAppResponse::subfolder),
                 json::field("app_path", &fc::CopyOutputToAppResponse::app_path));
template <>
inline constexpr auto json::form<fc::CopyToComfyuiInputRequest> =
    json::record(json::field("source_filename", &fc::CopyToComfyuiInputRequest::source_filename),
                 json::field("source_subfolder", &fc::CopyToComfyuiInputRequest::source_subfolder),
                 json::field("target_filename", &fc::CopyToComfyuiInputRequest::target_filename));
// The optional keys are marked skip_if_none, so a successful reply carries no error key.
template <>
inline constexpr auto json::form<fc::CopyToComfyuiInputResponse> =
    json::record(json::field("success", &fc::CopyToComfyuiInputResponse::success),
                 json::field("input_filename", &fc::CopyToComfyuiInputResponse::input_filename).skip_if_none(),
                 json::field("source_path", &fc::CopyToComfyuiInputResponse::source_path).skip_if_none(),
                 json::field("target_path", &fc::CopyToComfyuiInputResponse::target_path).skip_if_none(),
                 json::field("error", &fc::CopyToComfyuiInputResponse::error).skip_if_none());
}  // namespace velmor

namespace velmor::server::routes::file {
namespace {
namespace storage = utils::storage;
namespace client = velmor::http::client;

// "." and what follows the last dot, when that dot is not the first character.
std::string extension_text(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

// Counterpart of extension_text: the two results joined give the name back. ".png" is all base and
// has no extension.
std::string base_of(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The prefix a renamed copy counts on from: the base up to its last "_" when only digits follow.
std::string renaming_prefix(const std::string& base) {
    // "img_00001" gives "img_", so the copy joins the existing series. "cat_v2" has a letter after
    // the underscore and gives "cat_v2_". A base already ending in "_" is returned unchanged.
    auto us = base.rfind('_');
    if (us != std::string::npos &&
        std::all_of(base.begin() + static_cast<long>(us) + 1, base.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return base.substr(0, us + 1);
    return base + "_";
}

// Fetches the whole body into memory. The URL is held by reference across suspensions, so the
// caller has to keep it alive; download_if_missing does so with a local.
asio::awaitable<std::string> download(const std::string& url) {
    client::Request request;
    request.url = url;
    request.timeout = std::chrono::seconds(60);
    // Optional so that the response can be filled inside the try block and still be used after it.
    std::optional<client::StreamingResponse> response;
    try {
        response.emplace(co_await utils::http::HTTP_PER_REQUEST_TIMEOUT().send_streaming(std::move(request)));
    } catch (const client::Error& e) {
        throw AppError::internal(fmt::format("无法连接 ComfyUI: {}", e.what()));
    }
    // Any status outside 200 to 299 becomes a not-found error that quotes ComfyUI's status, so an
    // error page is never stored as media.
    if (response->status < 200 || response->status > 299)
        throw AppError::not_found(fmt::format("ComfyUI 返回状态 {}", status_with_reason(response->status)));
    // A separate try block, so a transfer that breaks off is reported differently from a server
    // that could not be reached.
    try {
        co_return co_await response->read_all();
    } catch (const client::Error& e) {
        throw AppError::internal(fmt::format("下载失败: {}", e.what()));
    }
}

// Without a local source the file comes from the ComfyUI server's own /view.
asio::awaitable<std::string> download_if_missing(bool missing, std::string comfy_url, std::string filename,
                                                 std::string subfolder) {
    // The empty string only means that nothing was fetched; place_copy then copies from disk and
    // does not use it.
    if (!missing) co_return std::string();
    // The subfolder parameter is left out when empty. File name and subfolder are percent-encoded,
    // so "&" or a space in a name cannot change the query.
    std::string url = subfolder.empty()
                          ? fmt::format("{}/view?filename={}&type=output", comfy_url, percent_encode(filename))
                          : fmt::format("{}/view?filename={}&subfolder={}&type=output", comfy_url,
                                        percent_encode(filename), percent_encode(subfolder));
    SPDLOG_INFO("[Velmor] copy_output_to_app: downloading from ComfyUI API: {}", client::redact_url(url));
    co_return co_await download(url);
}

}  // namespace

namespace {
// Last step of the copy: gets the bytes if there is no local source, picks a free name, stores the
// file and builds the reply. The target folder must exist by now. Parameters are taken by value so
// that they live in the coroutine's frame across suspensions.
asio::awaitable<http::Response> place_copy(CopyOutputToAppRequest body, std::string subfolder, std::string target_subfolder,
                                           bool use_prefix, std::string prefix, std::string cleaned, std::string comfy_url,
                                           fs::path target_dir, std::optional<fs::path> source) {
    // Taken from the cleaned name, so a copy named by prefix and counter keeps the source's
    // extension.
    const std::string ext = extension_text(cleaned);
    // Done before a name is chosen, so a slow download does not sit between the choice and the
    // write.
    std::string bytes = co_await download_if_missing(!source, comfy_url, body.filename, subfolder);

    // The name is claimed when the file is placed, so two copies never end up sharing it.
    auto place = [&]() -> std::string {
        // False means that the name was already taken and another should be tried. Real I/O errors
        // leave as AppError, so they cannot keep the renaming loop going.
        auto put = [&](const fs::path& target) {
            try {
                return source ? copy_exclusive(*source, target) : write_exclusive(target, bytes);
            } catch (const std::system_error& e) {
                if (source) {
                    SPDLOG_ERROR("[Velmor] Failed to copy file: {}", e.code().message());
                    throw AppError::internal(fmt::format("文件复制失败: {}", e.code().message()));
                }
                SPDLOG_ERROR("[Velmor] Failed to write downloaded file: {}", e.code().message());
                throw AppError::internal(fmt::format("文件写入失败: {}", e.code().message()));
            }
        };
        // With prefix "shot_", counter text "00012" and extension ".png" this gives
        // "shot_00012.png". Without a prefix the cleaned name is tried as it is.
        std::string name = use_prefix ? prefix + storage::get_next_counter(target_dir, prefix) + ext : cleaned;
        // The existence check only avoids a pointless attempt; put has the final say, since
        // another request may take the name in between. An empty name would point at the folder
        // itself, so it goes straight to renaming.
        if (!name.empty() && !path_exists(target_dir / name)) {
            if (source) SPDLOG_INFO("[Velmor] copy_output_to_app: copying from {} -> {}", debug_quoted(*source), debug_quoted(target_dir / name));
            if (put(target_dir / name)) return name;
        }
        SPDLOG_INFO("[Velmor] copy_output_to_app: Target file exists, auto-renaming: {}", debug_quoted(target_dir / name));
        // Built from the cleaned name even when a prefix was asked for. "img_00001.png" leads to
        // "img_", and the copy becomes, say, "img_00007.png".
        const std::string rename_prefix = renaming_prefix(base_of(cleaned));
        unsigned long long next = std::stoull(storage::get_next_counter(target_dir, rename_prefix));
        while (true) {
            // Padded to five digits, so 7 becomes "00007"; from 100000 on the number simply grows
            // longer.
            std::string renamed = rename_prefix + fmt::format("{:05}", next) + ext;
            if (put(target_dir / renamed)) {
                SPDLOG_INFO("[Velmor] copy_output_to_app: Auto-renamed to: {}", renamed);
                return renamed;
            }
            // Moves on by at least one each round. If 7 was taken and the folder now suggests 12,
            // the next try is 12; if it still suggests 7, the next is 8. Without the maximum the
            // loop could retry one taken name forever.
            next = std::max(next + 1, std::stoull(storage::get_next_counter(target_dir, rename_prefix)));
        }
    };
    // Passed by reference: the closure and the locals it refers to stay in this frame, which is
    // suspended until the job ends.
    std::string stored = co_await http::blocking(std::ref(place));
    if (!source) SPDLOG_INFO("[Velmor] copy_output_to_app: downloaded from ComfyUI API to {}", debug_quoted(target_dir / stored));
    // The URL uses the stored name and the target subfolder. Its t value is the current time in
    // seconds, so a later copy under a reused name gets a different URL.
    co_return http::json_response(CopyOutputToAppResponse{
        true,
        fmt::format("/view?filename={}&subfolder={}&type=output&t={}", stored, target_subfolder,
                    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                        .count()),
        stored, cleaned, target_subfolder, path_text(target_dir / stored)});
}

// Prepares the copy: reads the folders from the configuration, creates the target folder, checks
// the ComfyUI output folder and looks for a local source. A source that is not found is no error
// here, as place_copy then downloads the file.
asio::awaitable<http::Response> copy_into_app(const AppState& state, CopyOutputToAppRequest body, std::string subfolder,
                                              std::string target_subfolder, bool use_prefix, std::string prefix,
                                              std::string cleaned) {
    fs::path app_dir;
    std::optional<fs::path> comfy_output;
    std::string comfy_url;
    {
        // The needed values are copied out and the guard ends with this block, so the disk work
        // and a download of up to a minute do not hold the configuration.
        auto cfg = co_await state.config->read();
        app_dir = storage::get_app_output_dir(*cfg, state.data_dir());
        comfy_output = storage::get_comfy_output_dir(*cfg);
        comfy_url = cfg->comfyui_url;
    }
    SPDLOG_INFO("[Velmor] copy_output_to_app: Resolved app_dir='{}'", debug_quoted(app_dir));
    // Joining an empty subfolder would leave a trailing separator on the path, so the folder is
    // then used as it is.
    const fs::path target_dir = target_subfolder.empty() ? app_dir : app_dir / target_subfolder;
    SPDLOG_INFO("[Velmor] copy_output_to_app: Target destination='{}'", debug_quoted(target_dir));
    auto make_dir = [target_dir] {
        if (path_exists(target_dir)) {
            SPDLOG_INFO("[Velmor] Target directory already exists");
            return;
        }
        SPDLOG_INFO("[Velmor] copy_output_to_app: Creating missing target directory '{}'", debug_quoted(target_dir));
        std::error_code ec;
        fs::create_directories(target_dir, ec);
        if (ec) {
            SPDLOG_ERROR("[Velmor] FAILED to create directory: {}", ec.message());
            throw AppError::internal(fmt::format("无法创建目录: {}", ec.message()));
        }
        SPDLOG_INFO("[Velmor] Directory created successfully");
    };
    co_await http::blocking(std::move(make_dir));

    const std::string ext = extension_text(cleaned);

    // Required even though the file could come over HTTP: without an existing ComfyUI output
    // folder the request is refused before any download.
    auto check = [&comfy_output] {
        if (!comfy_output) {
            SPDLOG_ERROR("[Velmor] ComfyUI directory not configured - please set comfyui_dir in settings");
            throw AppError::bad_request("请在设置中配置 ComfyUI 安装目录 (ComfyUI directory not configured)");
        }
        if (!path_exists(*comfy_output)) {
            SPDLOG_ERROR("[Velmor] ComfyUI output directory does not exist: {}", debug_quoted(*comfy_output));
            throw AppError::bad_request(fmt::format("ComfyUI 输出目录不存在: {}", debug_quoted(*comfy_output)));
        }
        SPDLOG_INFO("[Velmor] copy_output_to_app: Source ComfyUI output dir='{}'", debug_quoted(*comfy_output));
    };
    // Must come before find_source, which dereferences comfy_output without testing it.
    co_await http::blocking(std::ref(check));
    auto find_source = [&]() -> std::optional<fs::path> {
        // The name as requested goes first, then the cleaned one: "img_00001_.png" and then
        // "img_00001.png".
        for (const auto& name : {body.filename, cleaned}) {
            auto candidate = join_rel(*comfy_output, subfolder, name);
            if (path_exists(candidate)) return candidate;
        }
        return std::nullopt;
    };
    std::optional<fs::path> source = co_await http::blocking(std::ref(find_source));
    co_return co_await place_copy(std::move(body), std::move(subfolder), std::move(target_subfolder), use_prefix,
                                  std::move(prefix), std::move(cleaned), std::move(comfy_url), std::move(target_dir),
                                  std::move(source));
}

}  // namespace

// Checks the request before any folder is touched, then hands over to copy_into_app. Both
// subfolders go through the relative-path check, and the file name must be a single path
// component.
HandlerResult copy_output_to_app(http::Request& req) {
    auto body = req.json<CopyOutputToAppRequest>();
    const auto& state = req.state<AppState>();
    const std::string subfolder = normalize_and_validate_rel_path(body.subfolder.value_or(""));
    const bool auto_counter = body.auto_counter.value_or(false);
    const std::string prefix = body.prefix.value_or("");
    const std::string target_subfolder = normalize_and_validate_rel_path(body.target_subfolder.value_or(""));
    if (body.filename.empty()) throw AppError::bad_request("文件名不能为空");
    if (!is_safe_path_component(body.filename)) throw AppError::bad_request("文件名不安全");
    // auto_counter with an empty prefix falls back to the cleaned name. A prefix that will not be
    // used is not checked either.
    const bool use_prefix = auto_counter && !prefix.empty();
    if (use_prefix && !is_safe_path_component(prefix)) throw AppError::bad_request("前缀不安全");
    SPDLOG_INFO("[Velmor] copy_output_to_app COPY REQUEST: filename='{}', subfolder='{}', target_subfolder='{}'",
                body.filename, debug_quoted(subfolder), debug_quoted(target_subfolder));
    // Worked out before body is moved into the call below.
    const std::string cleaned = clean_filename(body.filename);

    co_return co_await copy_into_app(state, std::move(body), subfolder, target_subfolder, use_prefix, prefix, cleaned);
}

// Copies one file from the application's output into ComfyUI's input folder. The target name is
// used exactly as given, with no counter or renaming, so the reply can name it without asking the
// disk.
HandlerResult copy_to_comfyui_input(http::Request& req) {
    auto body = req.json<CopyToComfyuiInputRequest>();
    const auto& state = req.state<AppState>();
    const std::string subfolder = normalize_and_validate_rel_path(body.source_subfolder.value_or(""));
    // An empty target name counts as none given.
    const std::string target_name =
        body.target_filename && !body.target_filename->empty() ? *body.target_filename : body.source_filename;
    if (body.source_filename.empty()) throw AppError::bad_request("缺少源文件名");
    if (!is_safe_path_component(body.source_filename)) throw AppError::bad_request("源文件名不安全");
    // Checked separately because the client can supply it independently of the source name.
    if (!is_safe_path_component(target_name)) throw AppError::bad_request("目标文件名不安全");
    std::string comfy_dir;
    {
        // The guard lasts only for this block, so the folder creation and the copy do not hold the
        // configuration.
        auto cfg = co_await state.config->read();
        comfy_dir = cfg->comfyui_dir;
    }
    if (comfy_dir.empty()) throw AppError::bad_request("未配置 ComfyUI 目录");
    const fs::path input_dir = fs::path(comfy_dir) / "input";
    auto make = [input_dir] {
        std::error_code ec;
        // ec stays clear when the folder already exists, so only a failed creation throws.
        if (!path_exists(input_dir)) fs::create_directories(input_dir, ec);
        if (ec) throw AppError::from_io(ec);
    };
    co_await http::blocking(std::move(make));
    fs::path app_dir = co_await get_app_output_dir(state);
    SPDLOG_INFO("[Velmor] copy_to_comfyui_input: app_dir={}, filename={}, subfolder='{}'", debug_quoted(app_dir),
                body.source_filename, subfolder);
    const fs::path source = join_rel(app_dir, subfolder, body.source_filename);
    SPDLOG_INFO("[Velmor] copy_to_comfyui_input: searching for file at: {}", debug_quoted(source));
    auto exists_job = [source] { return path_exists(source); };
    // Checked beforehand so that a missing source gives a not-found reply naming the path that was
    // tried, instead of a general I/O error from the copy.
    if (!co_await http::blocking(std::move(exists_job))) {
        SPDLOG_ERROR("[Velmor] copy_to_comfyui_input: file not found: {} (app_dir: {}, subfolder: '{}', filename: '{}')",
                     debug_quoted(source), debug_quoted(app_dir), subfolder, body.source_filename);
        throw AppError::not_found(fmt::format("找不到源文件: {} (路径: {}, subfolder: '{}')", body.source_filename,
                                              debug_quoted(source), subfolder));
    }
    SPDLOG_INFO("[Velmor] copy_to_comfyui_input: found file at: {} (subfolder: '{}')", debug_quoted(source), subfolder);
    const fs::path target = input_dir / target_name;
    // Captures both paths by value, so the job does not depend on this frame's locals. An I/O
    // error becomes an AppError before it leaves the job.
    auto copy = [source, target] {
        try {
            copy_replace(source, target);
        } catch (const std::system_error& e) {
            throw AppError::from_io(e.code());
        }
    };
    co_await http::blocking(std::move(copy));
    SPDLOG_INFO("[Velmor] copy_to_comfyui_input: copied {} -> {}", debug_quoted(source), debug_quoted(target));
    co_return http::json_response(
        CopyToComfyuiInputResponse{true, target_name, path_text(source), path_text(target), std::nullopt});
}

}  // namespace velmor::server::routes::file
