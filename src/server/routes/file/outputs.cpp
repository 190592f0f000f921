// Output discovery and deletion: list and find generated media in the application and ComfyUI
// output folders, and delete them there.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unicode/unistr.h>

#include "http/blocking.hpp"
#include "json/json.hpp"
#include "server/routes/file/handlers.hpp"
#include "server/routes/file/paths.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::file {

// Fields left out of the body get their defaults in find_all_outputs: an empty subfolder and
// prefix, "image" for type and 20 for limit.
struct FindAllOutputsRequest {
    std::optional<std::string> subfolder, prefix, type;
    std::optional<std::uint64_t> limit;
};
// In a listing, subfolder is relative to the app output root rather than to the folder searched,
// because list_outputs puts the requested subfolder back in front. A client can therefore send
// both values back unchanged in a delete request.
struct FileInfo {
    std::string filename, subfolder;
};
struct FindAllOutputsResponse {
    std::vector<FileInfo> files;
    // Size of files after the limit has cut it, not the number of matches on disk.
    std::size_t count = 0;
};
struct FindLatestOutputRequest {
    std::optional<std::string> subfolder, prefix;
};
// The three optionals are set together when found is true and stay empty otherwise. source is
// "app" or "comfyui", and subfolder repeats the normalized request value.
struct FindLatestOutputResponse {
    bool found = false;
    std::optional<std::string> filename, subfolder, source;
};
struct DeleteOutputFileRequest {
    std::string filename;
    std::optional<std::string> subfolder;
};
struct DeleteOutputFilesRequest {
    std::vector<DeleteOutputFileRequest> files;
};
// success follows from deleted_from having a value, so success can be true while errors is also
// filled: one folder's copy was removed and the other's was not. error is the single summary text,
// set when nothing was deleted.
struct DeleteOutputFileResponse {
    bool success = false;
    std::optional<std::vector<std::string>> deleted_from, errors;
    std::optional<std::string> error;
};
// Outcome of one request entry, in request order. For a refused entry subfolder holds the text as
// sent; for an entry that was tried it holds the normalized form.
struct DeleteOutputFilesItemResult {
    std::string filename, subfolder;
    bool success = false;
    std::optional<std::vector<std::string>> deleted_from, errors;
    std::optional<std::string> error;
};
// Each entry adds one to either deleted or failed, so the two sum to total. success requires
// failed to be 0.
struct DeleteOutputFilesResponse {
    bool success = false;
    std::size_t total = 0, deleted = 0, failed = 0;
    std::vector<DeleteOutputFilesItemResult> results;
};

}  // namespace velmor::server::routes::file

namespace velmor {
namespace fo = server::routes::file;
// A template specialization has to be declared in a namespace that encloses its primary template,
// which is why the route namespace is closed and velmor reopened for this block. It also has to
// come before the first use that would instantiate it, so these mappings stay above the handlers.
template <>
inline constexpr auto json::form<fo::FindAllOutputsRequest> = json::record(
    json::field("subfolder", &fo::FindAllOutputsRequest::subfolder), json::field("prefix", &fo::FindAllOutputsRequest::prefix),
    json::field("type", &fo::FindAllOutputsRequest::type), json::field("limit", &fo::FindAllOutputsRequest::limit));
template <>
inline constexpr auto json::form<fo::FileInfo> =
    json::record(json::field("filename", &fo::FileInfo::filename), json::field("subfolder", &fo::FileInfo::subfolder));
template <>
inline constexpr auto json::form<fo::FindAllOutputsResponse> = json::record(
    json::field("files", &fo::FindAllOutputsResponse::files), json::field("count", &fo::FindAllOutputsResponse::count));
template <>
inline constexpr auto json::form<fo::FindLatestOutputRequest> =
    json::record(json::field("subfolder", &fo::FindLatestOutputRequest::subfolder),
                 json::field("prefix", &fo::FindLatestOutputRequest::prefix));
// The optional keys are dropped when empty, so a search without a match is sent as found alone.
template <>
inline constexpr auto json::form<fo::FindLatestOutputResponse> =
    json::record(json::field("found", &fo::FindLatestOutputResponse::found),
                 json::field("filename", &fo::FindLatestOutputResponse::filename).skip_if_none(),
                 json::field("subfolder", &fo::FindLatestOutputResponse::subfolder).skip_if_none(),
                 json::field("source", &fo::FindLatestOutputResponse::source).skip_if_none());
template <>
inline constexpr auto json::form<fo::DeleteOutputFileRequest> =
    json::record(json::field("filename", &fo::DeleteOutputFileRequest::filename),
                 json::field("subfolder", &fo::DeleteOutputFileRequest::subfolder));
template <>
inline constexpr auto json::form<fo::DeleteOutputFilesRequest> =
    json::record(json::field("files", &fo::DeleteOutputFilesRequest::files));
template <>
inline constexpr auto json::form<fo::DeleteOutputFileResponse> =
    json::record(json::field("success", &fo::DeleteOutputFileResponse::success),
                 json::field("deleted_from", &fo::DeleteOutputFileResponse::deleted_from).skip_if_none(),
                 json::field("errors", &fo::DeleteOutputFileResponse::errors).skip_if_none(),
                 json::field("error", &fo::DeleteOutputFileResponse::error).skip_if_none());
template <>
inline constexpr auto json::form<fo::DeleteOutputFilesItemResult> =
    json::record(json::field("filename", &fo::DeleteOutputFilesItemResult::filename),
                 json::field("subfolder", &fo::DeleteOutputFilesItemResult::subfolder),
                 json::field("success", &fo::DeleteOutputFilesItemResult::success),
                 json::field("deleted_from", &fo::DeleteOutputFilesItemResult::deleted_from).skip_if_none(),
                 json::field("errors", &fo::DeleteOutputFilesItemResult::errors).skip_if_none(),
                 json::field("error", &fo::DeleteOutputFilesItemResult::error).skip_if_none());
template <>
inline constexpr auto json::form<fo::DeleteOutputFilesResponse> =
    json::record(json::field("success", &fo::DeleteOutputFilesResponse::success),
                 json::field("total", &fo::DeleteOutputFilesResponse::total),
                 json::field("deleted", &fo::DeleteOutputFilesResponse::deleted),
                 json::field("failed", &fo::DeleteOutputFilesResponse::failed),
                 json::field("results", &fo::DeleteOutputFilesResponse::results));
}  // namespace velmor

namespace velmor::server::routes::file {
namespace {
namespace storage = utils::storage;

// ICU maps case over Unicode rather than ASCII alone, so "ÉTÉ.PNG" becomes "été.png". Ill-formed
// UTF-8 does not fail here: ICU replaces it with U+FFFD.
std::string lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
    return out;
}

// The comparison is case-sensitive and the suffixes are written in lower case, so callers pass a
// name that went through lower() first.
bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](auto s) { return name.ends_with(s); });
}

// Modification time of the entry itself (a link's own), nanoseconds since the epoch.
std::optional<std::int64_t> own_mtime(const fs::path& p) {
    struct stat st {};
    // Callers treat a failed lstat differently: list_outputs keeps the file with time 0,
    // find_in_directory leaves it out.
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    // Widened to 64 bits before the multiplication so that it cannot overflow a narrower time
    // type. For example, 1700000000 s and 5 ns give 1700000000000000005.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Gathers each match with its modification time, sorts newest first and only then applies the
// limit. The cut cannot be made during the walk, because directory order says nothing about age
// and the newest file may come last.
std::vector<FileInfo> list_outputs(const fs::path& search, const std::string& subfolder, const std::string& prefix,
                                   const std::string& type, std::uint64_t limit) {
    // A folder that does not exist gives an empty list, not an error to the client.
    if (!path_exists(search)) return {};
    const std::string lower_prefix = lower(prefix);
    std::vector<std::pair<FileInfo, std::int64_t>> found;
    std::error_code ec;
    // An error on opening or on a later step ends the loop, and the matches gathered so far are
    // still returned. Directory links are not followed, since that option is not set.
    fs::recursive_directory_iterator it(search, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        // Skips this entry at whatever depth it appears. Recursion must be switched off before the
        // continue, or the next increment would descend into the folder.
        if (entry.path().filename() == ".reference-cache") {
            it.disable_recursion_pending();
            continue;
        }
        // Depth 0 is a direct child here; entries below depth 2 are not entered further.
        if (it.depth() >= 2) it.disable_recursion_pending();
        // A separate error code, so that one entry whose type cannot be read is skipped without
        // ending the walk through ec.
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec)) continue;
        std::string name = entry.path().filename().string();
        // An emptied name fails a non-empty prefix and both suffix lists below, so such a file
        // drops out of image and video listings.
        if (!storage::is_valid_utf8(name)) name.clear();
        const std::string lower_name = lower(name);
        if (!lower_prefix.empty() && !lower_name.starts_with(lower_prefix)) continue;
        // The suffix filter applies to "image" and "video"; another type value lets every suffix
        // through.
        if (type == "image" && !ends_with_any(lower_name, {".png", ".jpg", ".jpeg", ".webp"})) continue;
        if (type == "video" && !ends_with_any(lower_name, {".mp4", ".webm", ".gif"})) continue;
        // Folder of the entry as seen from the search root: for search /out/x, the file
        // /out/x/a/b.png gives "a", and /out/x/b.png gives ".", which the next line clears.
        std::string relative = entry.path().parent_path().lexically_relative(search).generic_string();
        if (relative == ".") relative.clear();
        std::replace(relative.begin(), relative.end(), '\\', '/');
        // Joins the two parts without a stray slash: "x" and "a" give "x/a", "x" and an empty
        // relative give "x", and an empty subfolder leaves relative as it is.
        std::string reported = subfolder.empty() ? relative : relative.empty() ? subfolder : subfolder + "/" + relative;
        // A file whose time cannot be read gets 0, which puts it behind the dated ones rather than
        // losing it.
        found.emplace_back(FileInfo{name, reported}, own_mtime(entry.path()).value_or(0));
    }
    // Descending by time; being stable, the sort leaves files with equal times in walk order.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<FileInfo> out;
    // A limit of 0 returns nothing, and a limit above the number of matches returns them all.
    for (std::size_t i = 0; i < found.size() && i < limit; ++i) out.push_back(std::move(found[i].first));
    return out;
}

// Looks at direct children only, unlike the recursive list_outputs. The time is returned with the
// name so that find_latest_output can compare the winners of two folders. The result is empty when
// the folder cannot be opened or nothing matches.
std::optional<std::pair<std::string, std::int64_t>> find_in_directory(const fs::path& base, const std::string& subfolder,
                                                                       const std::string& prefix) {
    fs::path dir = subfolder.empty() ? base : base / subfolder;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::optional<std::pair<std::string, std::int64_t>> best;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = storage::utf8_lossy(it->path().filename().native());
        // The prefix must match in exact case here, whereas list_outputs lowers both sides. The
        // suffix test on the next line does ignore case.
        if (!prefix.empty() && !name.starts_with(prefix)) continue;
        if (!ends_with_any(lower(name), {".png", ".jpg", ".jpeg", ".webp", ".mp4", ".gif"})) continue;
        auto t = own_mtime(it->path());
        if (!t) continue;
        // The strict comparison keeps the first entry met when two have the same time.
        if (!best || *t > best->second) best = std::make_pair(name, *t);
    }
    return best;
}

// Tries one folder and records the outcome in out: a label in deleted_from, a message in errors,
// or nothing when there is no regular file. Calls for several folders build up the same response,
// so earlier entries must not be reset.
void delete_in(const fs::path& candidate, const char* label, const char* error_prefix, DeleteOutputFileResponse& out) {
    if (!is_regular(candidate)) return;
    std::error_code ec;
    // fs::remove returns false with ec clear when the path no longer exists. That happens if the
    // file disappears after the is_regular test, hence the fallback text below.
    if (!fs::remove(candidate, ec) || ec) {
        if (!out.errors) out.errors.emplace();
        out.errors->push_back(error_prefix + (ec ? ec.message() : std::string("file vanished before removal")));
        return;
    }
    // Created on first use, because the mere presence of the list is what the caller reads as
    // success.
    if (!out.deleted_from) out.deleted_from.emplace();
    out.deleted_from->push_back(label);
    SPDLOG_INFO("[Velmor] Deleted from {} directory: {}", label, debug_quoted(candidate));
}

}  // namespace

// Both folders are tried; a file that exists but cannot be removed is reported in `errors`.
DeleteOutputFileResponse delete_output_file_with_dirs(const std::string& filename, const std::string& subfolder,
                                                      const fs::path& app_dir, const fs::path& comfy_dir) {
    DeleteOutputFileResponse out;
    delete_in(join_rel(app_dir, subfolder, filename), "App", "App directory: ", out);
    // Without a separate ComfyUI output folder, get_comfy_output_dir returns the app folder.
    // Trying the same place twice would then report a failed removal two times.
    if (!storage::same_path(app_dir, comfy_dir))
        delete_in(join_rel(comfy_dir, subfolder, filename), "ComfyUI", "ComfyUI directory: ", out);
    // One removed copy is enough for success, even if the other folder produced an error.
    out.success = out.deleted_from.has_value();
    if (!out.success) {
        // With nothing deleted, the presence of errors tells the two cases apart: a file was there
        // but could not be removed, or neither folder had one.
        out.error = out.errors ? "文件存在但无法删除" : "文件在 App 和 ComfyUI 目录中都不存在";
    }
    return out;
}

// Lists the app output folder only; the ComfyUI folder is not searched here.
HandlerResult find_all_outputs(http::Request& req) {
    auto body = req.json<FindAllOutputsRequest>();
    const auto& state = req.state<AppState>();
    // Must come before the join below: operator/ drops its left side when the right side is
    // absolute, so a leading slash would replace the app folder. The check refuses that with an
    // AppError.
    std::string subfolder = normalize_and_validate_rel_path(body.subfolder.value_or(""));
    std::string prefix = body.prefix.value_or(""), type = body.type.value_or("image");
    std::uint64_t limit = body.limit.value_or(20);
    fs::path app = co_await get_app_output_dir(state);
    fs::path search = subfolder.empty() ? app : app / subfolder;
    SPDLOG_INFO("[Velmor] find_all_outputs: looking in {} for prefix={}, type={}", debug_quoted(search), prefix, type);
    // Captures by reference and is itself passed through std::ref. This holds because the
    // coroutine stays suspended at the co_await, keeping these locals in its frame until the job
    // has finished.
    auto job = [&] { return list_outputs(search, subfolder, prefix, type, limit); };
    auto files = co_await http::blocking(std::ref(job));
    FindAllOutputsResponse out{std::move(files), 0};
    // Read from out.files, since the local files has just been moved from.
    out.count = out.files.size();
    co_return http::json_response(out);
}

// Takes the newest match from each folder and returns the newer of the two. Both lookups run in
// one blocking job, so the request makes a single trip to the pool for them.
HandlerResult find_latest_output(http::Request& req) {
    auto body = req.json<FindLatestOutputRequest>();
    const auto& state = req.state<AppState>();
    std::string subfolder = normalize_and_validate_rel_path(body.subfolder.value_or(""));
    std::string prefix = body.prefix.value_or("");
    fs::path app = co_await get_app_output_dir(state);
    fs::path comfy = co_await get_comfy_output_dir(state);
    auto job = [&] {
        auto in_app = find_in_directory(app, subfolder, prefix);
        // Skips the second lookup when both names refer to the same path, as they do after the
        // fallback in get_comfy_output_dir.
        auto in_comfy = app == comfy ? std::nullopt : find_in_directory(comfy, subfolder, prefix);
        FindLatestOutputResponse out;
        // On equal times the app folder wins. If only one folder has a match, that match is used
        // whatever its age.
        if (in_app && (!in_comfy || in_app->second >= in_comfy->second)) {
            out = {true, in_app->first, subfolder, std::string("app")};
        } else if (in_comfy) {
            out = {true, in_comfy->first, subfolder, std::string("comfyui")};
        }
        return out;
    };
    co_return http::json_response(co_await http::blocking(std::ref(job)));
}

// Input is refused with an AppError before either folder is looked up. A file that is missing or
// cannot be removed is not thrown: it comes back as a response with success false.
HandlerResult delete_output_file(http::Request& req) {
    auto body = req.json<DeleteOutputFileRequest>();
    const auto& state = req.state<AppState>();
    std::string subfolder = normalize_and_validate_rel_path(body.subfolder.value_or(""));
    if (body.filename.empty()) throw AppError::bad_request("文件名不能为空");
    if (!is_safe_path_component(body.filename)) throw AppError::bad_request("文件名不安全");
    fs::path app = co_await get_app_output_dir(state);
    fs::path comfy = co_await get_comfy_output_dir(state);
    auto job = [&] { return delete_output_file_with_dirs(body.filename, subfolder, app, comfy); };
    co_return http::json_response(co_await http::blocking(std::ref(job)));
}

// An empty list fails the whole request, but a bad entry becomes a failed result of its own and
// the rest still run.
HandlerResult delete_output_files(http::Request& req) {
    auto body = req.json<DeleteOutputFilesRequest>();
    const auto& state = req.state<AppState>();
    if (body.files.empty()) throw AppError::bad_request("files 不能为空");
    fs::path app = co_await get_app_output_dir(state);
    fs::path comfy = co_await get_comfy_output_dir(state);
    auto job = [&] {
        DeleteOutputFilesResponse out;
        out.total = body.files.size();
        // Entries run one after another, so a file named twice is removed by the first entry and
        // not found by the second: total 2, deleted 1, failed 1, success false.
        for (const auto& item : body.files) {
            DeleteOutputFilesItemResult r;
            // The trimmed name is the one that is checked, deleted and reported back.
            r.filename = std::string(storage::trim_white_space(item.filename));
            r.subfolder = item.subfolder.value_or("");
            std::optional<std::string> refused;
            std::string subfolder;
            if (r.filename.empty()) refused = "文件名不能为空";
            else if (!is_safe_path_component(r.filename)) refused = "文件名不安全";
            else {
                // Catching here confines a bad subfolder to its own entry; left to propagate, the
                // exception would discard the results already gathered for files that are gone
                // from disk.
                try {
                    subfolder = normalize_and_validate_rel_path(r.subfolder);
                } catch (const AppError& e) {
                    refused = e.message();
                }
            }
            if (refused) {
                r.error = refused;
            } else {
                auto outcome = delete_output_file_with_dirs(r.filename, subfolder, app, comfy);
                // Replaces the text as sent with the folder really used, so "a\b" is reported as
                // "a/b".
                r.subfolder = subfolder;
                r.success = outcome.success;
                r.deleted_from = std::move(outcome.deleted_from);
                r.errors = std::move(outcome.errors);
                r.error = std::move(outcome.error);
            }
            (r.success ? out.deleted : out.failed) += 1;
            out.results.push_back(std::move(r));
        }
        out.success = out.failed == 0;
        return out;
    };
    co_return http::json_response(co_await http::blocking(std::ref(job)));
}

}  // namespace velmor::server::routes::file
