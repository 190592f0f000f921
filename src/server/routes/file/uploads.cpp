// Upload routes: shot and asset media, playground media and the ComfyUI input folder.
#include "server/routes/file/uploads.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <span>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http/blocking.hpp"
#include "http/multipart_stream.hpp"
#include "json/json.hpp"
#include "server/routes/file/fileio.hpp"
#include "server/routes/file/handlers.hpp"
#include "server/routes/file/paths.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::file {

// Takes multipart uploads and publishes each file under its final name without holding it whole in
// memory. Every handler runs its receive_ body through with_staging, which owns the Staging object
// and cleans up afterwards. receive_form walks the body once, keeps the named fields and spools
// the file part to disk; only then are the fields checked, a target built and the staged file
// linked into place. The form forces that order, since the file may arrive before the fields that
// decide its destination. A staging folder error waits in Staging until the upload is about to
// publish.
struct UploadResponse {
    std::string filename;
    std::string subfolder;
    bool success = true;
    std::string url;
};

struct UploadToComfyuiInputResponse {
    bool success = true;
    std::optional<std::string> input_filename, target_path, error;
};

}  // namespace velmor::server::routes::file

namespace velmor {
namespace fu = server::routes::file;
// An explicit specialisation must sit in a namespace that encloses its template, so the routes
// namespace is closed around these two and reopened below.
template <>
inline constexpr auto json::form<fu::UploadResponse> =
    json::record(json::field("filename", &fu::UploadResponse::filename),
                 json::field("subfolder", &fu::UploadResponse::subfolder),
                 json::field("success", &fu::UploadResponse::success), json::field("url", &fu::UploadResponse::url));
// Optional members left empty are dropped from the JSON instead of being written as null.
template <>
inline constexpr auto json::form<fu::UploadToComfyuiInputResponse> =
    json::record(json::field("success", &fu::UploadToComfyuiInputResponse::success),
                 json::field("input_filename", &fu::UploadToComfyuiInputResponse::input_filename).skip_if_none(),
                 json::field("target_path", &fu::UploadToComfyuiInputResponse::target_path).skip_if_none(),
                 json::field("error", &fu::UploadToComfyuiInputResponse::error).skip_if_none());
}  // namespace velmor

namespace velmor::server::routes::file {
namespace {
namespace storage = utils::storage;

std::string trim(std::string_view s) { return std::string(storage::trim_white_space(s)); }

// A blank name is refused as well, because the builders trim names before joining them and a blank
// one would leave an empty path component.
bool unsafe_name(std::string_view s) {
    return !is_safe_path_component(s) || storage::trim_white_space(s).empty();
}

// Turns the validator's exception into an empty optional for the target builders, which report
// refusals as values. Callers fetch the wording separately through refusal_of.
std::optional<std::string> normalized(std::string_view path) {
    try {
        return normalize_and_validate_rel_path(path);
    } catch (const AppError&) {
        return std::nullopt;
    }
}

// Runs the same validation again just to obtain its message, so it is meant for a path that
// normalized has already turned down. An accepted path gives an empty string.
std::string refusal_of(std::string_view path) {
    try {
        normalize_and_validate_rel_path(path);
    } catch (const AppError& e) {
        return e.message();
    }
    return {};
}

// The extension an upload keeps: "." and the text after the last dot of the part's file name,
// ".png" when it has none.
std::string extension_of(std::string_view filename) {
    // The folder part is cut first so that a dot in a folder name is not taken for an extension:
    // "v1.2/clip" has none and gets ".png".
    auto slash = filename.rfind('/');
    std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    auto dot = last.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".mp4" on its own also becomes
    // ".png". Letter case is kept otherwise: "a.b.JPG" gives ".JPG".
    if (dot == std::string_view::npos || dot == 0) return ".png";
    return "." + std::string(last.substr(dot + 1));
}

// Accepts one optional sign followed by digits alone; blanks, a bare sign and an empty string give
// nullopt. "+5" gives 5 and "-1" gives -1, which the shot target builder then refuses with its own
// message.
std::optional<std::int32_t> parse_shot_index(std::string_view s) {
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Twelve digits at most keep v below 10^12, so the 64-bit sum cannot overflow before the
    // 32-bit range check. Leading zeros count towards the twelve.
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    // The sign is applied before the range check, which lets -2147483648 through while 2147483648
    // is refused.
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

// Whole seconds since the Unix epoch, used as the t value of the returned /view links. Two uploads
// within one second get the same t.
std::string now_seconds() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Bridges the builders' error values to the handlers' exceptions. The result refers into `r`, so
// callers keep the variant in a named local and copy the target out of it.
const MediaTarget& target_or_refuse(const MediaTargetResult& r) {
    if (auto* e = std::get_if<std::string>(&r)) throw AppError::bad_request(*e);
    return std::get<MediaTarget>(r);
}

// Where the file parts of one upload are spooled while the form arrives, and what was spooled.
// Spooled files are removed once the answer is known; the published file is a second name of
// the same bytes. A folder that cannot be had is remembered and reported where the upload would
// write, so the form's own refusals keep their order.
struct Staging {
    enum class Where { OutputFolder, ComfyInput };
    explicit Staging(Where w) : where(w) {}
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() { remove(false); }  // only reached with files left when the request was cut off

    Where where;
    bool resolved = false;
    std::optional<fs::path> folder;   // none: parts are counted, not kept
    std::string comfy_dir;            // the configuration's value, read once
    std::exception_ptr error;         // the folder could not be prepared
    std::vector<fs::path> files;
    std::vector<fs::path> created;    // folders made for staging, deepest first

    // Blocking.
    void remove(bool failed) {
        // The error_code overloads keep this from throwing, which matters because the destructor
        // calls it. A file that is already gone, such as a replaced earlier part, is no error
        // either.
        std::error_code ec;
        for (const auto& f : files) fs::remove(f, ec);
        files.clear();
        // Only folders still empty go: another upload may have put a file there meanwhile.
        if (failed)
            for (const auto& d : created) fs::remove(d, ec);
        created.clear();
    }

    // Called once the form has passed its checks. Past this point a staged file has a real path,
    // since an empty one goes with either a stored error or an unset ComfyUI folder.
    void rethrow_error() const {
        if (error) std::rethrow_exception(error);
    }
};

asio::awaitable<void> resolve_staging(const AppState& state, Staging& staging) {
    if (staging.resolved) co_return;
    // Set before the first suspension and before anything can fail, so a second file part reuses
    // the first outcome, even a failed one, and does not try again.
    staging.resolved = true;
    try {
        if (staging.where == Staging::Where::OutputFolder) {
            staging.folder = co_await get_app_output_dir(state);
            co_return;
        }
        {
            // The braces end the life of cfg before the folder work below starts; just the copied
            // string is carried on.
            auto cfg = co_await state.config->read();
            staging.comfy_dir = cfg->comfyui_dir;
        }
        if (staging.comfy_dir.empty()) co_return;  // refused once the form is complete
        fs::path input = fs::path(staging.comfy_dir) / "input";
        auto make = [&input, &staging] {
            // Notes each missing level before creating any, so a creation that fails halfway can
            // still be undone. If only /data exists, /data/comfy/input records /data/comfy/input
            // and then /data/comfy, the order in which empty folders can be removed.
            for (fs::path p = input; !p.empty() && !fs::exists(p); p = p.parent_path()) {
                staging.created.push_back(p);
                // A root path is its own parent, so without this the walk would never end there. A
                // relative path ends at the empty path instead.
                if (p == p.parent_path()) break;
            }
            fs::create_directories(input);
        };
        // The lambda refers to `input` and `staging`, which stay alive because this coroutine is
        // suspended until the job has finished.
        co_await http::blocking(make);
        staging.folder = input;
    } catch (...) {
        staging.error = std::current_exception();
        // Without a folder, stage_file goes on reading and counting the part, so the rest of the
        // form can still be parsed and judged.
        staging.folder.reset();
    }
}

struct ReceivedFile {
    fs::path staged;  // empty when the bytes were only counted
    std::uint64_t size = 0;
    std::string extension = ".png";
};

// The route's fields in their order in the body, and the last file part.
struct ReceivedForm {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<ReceivedFile> file;
    std::optional<std::string> file_name;  // last non-blank file name of a file part
};

// Consumes one file part completely, either onto disk or by counting its bytes. The folder is
// resolved here, on the first file part, so a form without a file never touches the staging
// folder.
asio::awaitable<ReceivedFile> stage_file(const AppState& state, Staging& staging, http::StreamedPart& part) {
    co_await resolve_staging(state, staging);
    ReceivedFile file;
    if (!staging.folder) {
        while (auto piece = co_await part.read_chunk()) file.size += piece->size();
        co_return file;
    }
    // The part goes directly into the staging folder and not into the target's subfolder, which is
    // unknown until the remaining fields have been read. Linking it into place later needs both to
    // be on one file system.
    file.staged = temp_sibling(*staging.folder / "upload");
    // Registered before the first byte is written, so a spool that breaks off midway still has its
    // partial file removed.
    staging.files.push_back(file.staged);
    file.size = co_await http::spool_part_to_file(part, file.staged);
    co_return file;
}

// Reads the form as it arrives: fields named in `names` whole, the `file` part onto disk.
asio::awaitable<ReceivedForm> receive_form(http::Request& req, Staging& staging, std::span<const std::string_view> names) {
    const auto& state = req.state<AppState>();
    auto stream = co_await req.multipart_stream();
    ReceivedForm out;
    // Kept outside the loop, so a later file part that carries no file name inherits the extension
    // of the earlier one.
    std::string extension = ".png";
    while (auto part = co_await stream.next_part()) {
        if (part->name == "file") {
            if (part->filename) {
                extension = extension_of(*part->filename);
                if (!trim(*part->filename).empty()) out.file_name = trim(*part->filename);
            }
            // The earlier path also stays in staging.files; removing it a second time during
            // cleanup does nothing.
            if (out.file && !out.file->staged.empty()) {
                // A later file part replaces the earlier one: give its disk space back now.
                auto drop = [earlier = out.file->staged] {
                    std::error_code ec;
                    fs::remove(earlier, ec);
                };
                co_await http::blocking(std::move(drop));
            }
            ReceivedFile file = co_await stage_file(state, staging, *part);
            out.file = std::move(file);
            continue;
        }
        // A field the route did not list is skipped without being collected, so its size costs no
        // memory in the form.
        if (std::find(names.begin(), names.end(), part->name) == names.end()) continue;
        std::string value = co_await part->read_all();
        out.fields.emplace_back(part->name, std::move(value));
    }
    // Applied at the end because `extension` reflects the last file part that had a name, and
    // stage_file knows nothing of it.
    if (out.file) out.file->extension = extension;
    co_return out;
}

// The last value of any of `names`.
const std::string* field(const ReceivedForm& f, std::initializer_list<std::string_view> names) {
    // The order of the body decides, not the order of `names`: with shotId=A followed by shot_id=B
    // the result is B. The pointer refers into the form and is valid as long as its fields are
    // left alone.
    const std::string* found = nullptr;
    for (const auto& [name, value] : f.fields)
        for (auto n : names)
            if (name == n) found = &value;
    return found;
}

// Checks presence and nothing more. A field sent with an empty value passes here and is judged
// later by the target builder.
const std::string& required(const ReceivedForm& f, std::string_view name) {
    if (auto* v = field(f, {name})) return *v;
    throw AppError::bad_request(fmt::format("缺少 {}", name));
}

// Runs an upload and then removes what it spooled, whether it succeeded or not.
using UploadBody = HandlerResult (*)(http::Request&, Staging&);
// The coroutine frame owns the Staging object, so the body and the blocking jobs may hold
// references to it until this function has finished.
HandlerResult with_staging(http::Request& req, Staging::Where where, UploadBody body) {
    Staging staging(where);
    std::optional<http::Response> response;
    std::exception_ptr failure;
    try {
        response.emplace(co_await body(req, staging));
    } catch (...) {
        // C++ does not allow co_await inside a catch block, so the exception is parked here and
        // thrown again after the cleanup has run on the blocking pool.
        failure = std::current_exception();
    }
    // A failed upload also takes back the folders that were made for it; a successful one keeps
    // them, since its file now lives there.
    auto cleanup = [&staging, failed = static_cast<bool>(failure)] { staging.remove(failed); };
    co_await http::blocking(cleanup);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*response);
}

// Shared by shot and asset uploads. With base name "P_E1_3", counter 00001 and extension ".mp4"
// the file becomes P_E1_3_00001.mp4 in the target's subfolder.
asio::awaitable<UploadResponse> save_upload(const AppState& state, const MediaTarget& target, const Staging& staging,
                                            const ReceivedFile& file, const char* route) {
    // co_await binds tighter than the slash, so the subfolder is appended to the awaited path.
    fs::path folder = co_await get_app_output_dir(state) / target.subfolder;
    staging.rethrow_error();
    // `target` and `file` are captured by reference; they belong to the calling coroutine, which
    // waits until the job is done.
    auto job = [folder, &target, &file] {
        fs::create_directories(folder);
        // The underscore belongs to the counter prefix, which keeps a base name ending in 3 apart
        // from one ending in 30.
        return store_counted_file(folder, target.base_name + "_",
                                  [&](const std::string& counter) { return target.base_name + "_" + counter + file.extension; },
                                  file.staged);
    };
    std::string name = co_await http::blocking(std::move(job));
    SPDLOG_INFO("[Velmor] {}: saved to {}", route, debug_quoted(folder / name));
    co_return UploadResponse{name, target.subfolder, true,
                             fmt::format("/view?filename={}&subfolder={}&type=output&t={}", name, target.subfolder,
                                         now_seconds())};
}

// Differs from save_upload in the name, which gets a random tail after the counter:
// playground_image_00004_ab12cd.png. Two simultaneous uploads may therefore end up with the same
// number and still have different names.
asio::awaitable<http::Response> save_playground_upload(const AppState& state, MediaTarget target, const Staging& staging,
                                                       const ReceivedFile& file) {
    fs::path folder = co_await get_app_output_dir(state) / target.subfolder;
    staging.rethrow_error();
    std::string random = boost::uuids::to_string(boost::uuids::random_generator()());
    random.erase(std::remove(random.begin(), random.end(), '-'), random.end());
    // Keeps the first six hex digits, which lie ahead of the UUID's fixed version digit and are
    // all random.
    random.resize(6);
    auto job = [folder, &target, &file, random] {
        return store_counted_file(folder, target.base_name + "_",
                                  [&](const std::string& counter) {
                                      return target.base_name + "_" + counter + "_" + random + file.extension;
                                  },
                                  file.staged);
    };
    std::string name = co_await http::blocking(std::move(job));
    SPDLOG_INFO("[Velmor] upload_playground_media: saved to {}", debug_quoted(folder / name));
    co_return http::json_response(UploadResponse{
        name, target.subfolder, true,
        fmt::format("/view?filename={}&subfolder={}&type=output&t={}", name, target.subfolder, now_seconds())});
}

// These lists decide which fields receive_form keeps; a field missing from its list is invisible
// to field() and required(). They have static storage, so the spans stay valid while the
// coroutines are suspended.
constexpr std::string_view kShotFields[] = {"project_name", "episode_title", "shot_id", "shotId", "shot_index",
                                            "media_type"};
constexpr std::string_view kAssetFields[] = {"storage_scope_id", "asset_type", "asset_id", "media_role", "slot_id"};
constexpr std::string_view kPlaygroundFields[] = {"media_kind", "mediaKind", "media_type"};
constexpr std::string_view kComfyFields[] = {"target_filename"};

HandlerResult receive_shot_media(http::Request& req, Staging& staging) {
    const auto& state = req.state<AppState>();
    auto form = co_await receive_form(req, staging, kShotFields);
    // shot_id and shotId fill one value: the later field in the body wins.
    std::optional<std::string> shot_id;
    if (auto* v = field(form, {"shot_id", "shotId"})) shot_id = *v;
    // A malformed index is refused before the other fields are looked at, whereas an absent one is
    // reported only after project_name and episode_title. Moving these checks changes which
    // message a client sees.
    std::optional<std::int32_t> shot_index;
    if (auto* raw = field(form, {"shot_index"})) {
        shot_index = parse_shot_index(*raw);
        if (!shot_index) throw AppError::bad_request("shot_index 必须是数字");
    }
    const auto& project = required(form, "project_name");
    const auto& episode = required(form, "episode_title");
    if (!shot_index) throw AppError::bad_request("缺少 shot_index");
    const auto& media_type = required(form, "media_type");
    if (!form.file) throw AppError::bad_request("缺少文件");
    auto built = build_shot_media_target_with_id(project, episode, shot_id, *shot_index, media_type);
    MediaTarget target = target_or_refuse(built);
    co_return http::json_response(co_await save_upload(state, target, staging, *form.file, "upload_shot_media"));
}

HandlerResult receive_asset_media(http::Request& req, Staging& staging) {
    const auto& state = req.state<AppState>();
    auto form = co_await receive_form(req, staging, kAssetFields);
    // Here a missing file is reported ahead of missing fields, the reverse of the shot route.
    if (!form.file) throw AppError::bad_request("缺少文件");
    const auto& scope = required(form, "storage_scope_id");
    const auto& type = required(form, "asset_type");
    const auto& id = required(form, "asset_id");
    const auto& role = required(form, "media_role");
    std::optional<std::string> slot;
    if (auto* s = field(form, {"slot_id"})) slot = *s;
    auto built = build_asset_media_target(scope, type, id, role, slot);
    MediaTarget target = target_or_refuse(built);
    co_return http::json_response(co_await save_upload(state, target, staging, *form.file, "upload_asset_media"));
}

HandlerResult receive_playground_media(http::Request& req, Staging& staging) {
    const auto& state = req.state<AppState>();
    auto form = co_await receive_form(req, staging, kPlaygroundFields);
    // The three spellings are aliases of one value, and the last one in the body counts.
    const std::string* kind = field(form, {"media_kind", "mediaKind", "media_type"});
    if (!kind) throw AppError::bad_request("缺少 media_kind");
    if (!form.file) throw AppError::bad_request("缺少文件");
    auto built = build_playground_media_target(trim(*kind));
    MediaTarget target = target_or_refuse(built);
    co_return co_await save_playground_upload(state, std::move(target), staging, *form.file);
}

HandlerResult receive_comfyui_input(http::Request& req, Staging& staging) {
    auto form = co_await receive_form(req, staging, kComfyFields);
    // Blank values are passed over, so a blank target_filename sent after a good one does not
    // erase it, as taking the plain last value through field() would.
    std::optional<std::string> target_name;
    for (const auto& [name, value] : form.fields)
        if (name == "target_filename" && !trim(value).empty()) target_name = trim(value);
    if (!form.file) throw AppError::bad_request("缺少文件");
    if (form.file->size == 0) throw AppError::bad_request("上传文件为空");
    // The form's target name takes precedence over the file part's own name. Both were trimmed
    // when stored, so an empty string here means that neither was usable.
    std::string name = target_name ? *target_name : form.file_name.value_or("");
    if (name.empty()) throw AppError::bad_request("缺少目标文件名");
    if (!is_safe_path_component(name)) throw AppError::bad_request("目标文件名不安全");
    // Read when the file part arrived, so the file could be spooled beside its target.
    if (staging.comfy_dir.empty() && !staging.error) throw AppError::bad_request("未配置 ComfyUI 目录");
    staging.rethrow_error();
    fs::path target = fs::path(staging.comfy_dir) / "input" / name;
    // The client chooses the name here, so no counter is added and the file is published under
    // exactly that name.
    auto job = [target, &form] {
        fs::create_directories(target.parent_path());
        link_replace(form.file->staged, target);
    };
    co_await http::blocking(std::move(job));
    SPDLOG_INFO("[Velmor] upload_to_comfyui_input: wrote {} bytes to {}", form.file->size, debug_quoted(target));
    co_return http::json_response(UploadToComfyuiInputResponse{true, name, path_text(target), std::nullopt});
}

}  // namespace

namespace {

// Common loop of both stores. `publish` must answer true once it has claimed the name and false
// when the name is taken; anything it throws ends the loop. `name` must work the counter into its
// result, or a taken name would be tried forever.
template <class Publish>
std::string store_counted_with(const fs::path& folder, std::string_view counter_prefix,
                               const std::function<std::string(const std::string& counter)>& name, Publish publish) {
    fs::create_directories(folder);
    unsigned long long next = std::stoull(storage::get_next_counter(folder, counter_prefix));
    while (true) {
        // Pads to at least five digits: 7 becomes 00007, while 123456 keeps its six.
        std::string counter = fmt::format("{:05}", next);
        std::string file_name = name(counter);
        // Claiming the name is the test itself. Checking for the file first and creating it
        // afterwards would let another writer slip in between.
        if (publish(folder / file_name)) return file_name;
        // Someone holds the name: count on from whatever the folder shows now.
        next = std::max(next + 1, std::stoull(storage::get_next_counter(folder, counter_prefix)));
    }
}

}  // namespace

std::string store_counted(const fs::path& folder, std::string_view counter_prefix,
                          const std::function<std::string(const std::string& counter)>& name, std::string_view bytes) {
    return store_counted_with(folder, counter_prefix, name,
                              [&](const fs::path& target) { return write_exclusive(target, bytes); });
}

std::string store_counted_file(const fs::path& folder, std::string_view counter_prefix,
                               const std::function<std::string(const std::string& counter)>& name,
                               const fs::path& staged) {
    return store_counted_with(folder, counter_prefix, name,
                              [&](const fs::path& target) { return link_exclusive(staged, target); });
}

// Project "P", episode "E1", type "video", index 2 and no shot id give the folder P/E1/videos and
// the base name P_E1_3.
MediaTargetResult build_shot_media_target_with_id(std::string_view project_name, std::string_view episode_title,
                                                  const std::optional<std::string>& shot_id, std::int32_t shot_index,
                                                  std::string_view media_type) {
    if (shot_index < 0) return std::string("shot_index 必须大于等于 0");
    if (unsafe_name(project_name)) return std::string("project_name 不安全");
    if (unsafe_name(episode_title)) return std::string("episode_title 不安全");
    static const std::pair<std::string_view, std::string_view> folders[] = {
        {"image", "images"},          {"video", "videos"},       {"audio", "audio"},
        {"edits", "images/edits"},    {"grids", "images/grids"}, {"split", "images/split"},
        {"smart_split", "images/smart_split"}, {"end_frame", "end_frames"}};
    // An unknown media type is not refused; its files go to "files". The asset and playground
    // builders reject unknown kinds instead.
    std::string_view folder = "files";
    for (auto [type, f] : folders)
        if (media_type == type) folder = f;
    const std::string project = trim(project_name), episode = trim(episode_title);
    const std::string joined = project + "/" + episode + "/" + std::string(folder);
    auto subfolder = normalized(joined);
    if (!subfolder) return refusal_of(joined);
    // A blank shot id counts as absent and falls through to the index below.
    std::string shot = shot_id ? trim(*shot_id) : "";
    if (!shot.empty()) {
        if (!is_safe_path_component(shot)) return std::string("shot_id 不安全");
        return MediaTarget{*subfolder, project + "_" + episode + "_" + shot};
    }
    // Names count shots from 1 while the index starts at 0. Widening first keeps the largest
    // 32-bit index from overflowing when 1 is added.
    return MediaTarget{*subfolder, project + "_" + episode + "_" + std::to_string(static_cast<std::int64_t>(shot_index) + 1)};
}

// Scope "S", type "character" and id "hero" give the folder S/assets/characters/hero. The base
// name comes from the role, or from the slot id when the role is "slot".
MediaTargetResult build_asset_media_target(std::string_view storage_scope_id, std::string_view asset_type,
                                           std::string_view asset_id, std::string_view media_role,
                                           const std::optional<std::string>& slot_id) {
    if (unsafe_name(storage_scope_id)) return std::string("storage_scope_id 不安全");
    if (asset_type != "character" && asset_type != "scene" && asset_type != "prop" && asset_type != "audio")
        return fmt::format("asset_type 无效: {}", asset_type);
    if (unsafe_name(asset_id)) return std::string("asset_id 不安全");
    std::string base;
    if (media_role == "slot") {
        // A missing slot_id falls back to "setting", but one that was sent blank is refused. Other
        // roles ignore slot_id.
        base = trim(slot_id.value_or("setting"));
        if (base.empty() || !is_safe_path_component(base)) return std::string("slot_id 不安全");
    } else if (media_role == "history" || media_role == "reference") {
        base = std::string(media_role);
    } else {
        return fmt::format("media_role 无效: {}", media_role);
    }
    // The plural is formed by adding an "s" to each type, so audio assets are stored under
    // "audios", unlike the "audio" folder of shots.
    const std::string joined =
        trim(storage_scope_id) + "/assets/" + std::string(asset_type) + "s/" + trim(asset_id);
    auto subfolder = normalized(joined);
    if (!subfolder) return refusal_of(joined);
    return MediaTarget{*subfolder, base};
}

MediaTargetResult build_playground_media_target(std::string_view media_kind) {
    static const std::pair<std::string_view, std::string_view> kinds[] = {
        {"capture", "captures"}, {"image", "images"}, {"video", "videos"}, {"audio", "audio"}};
    for (auto [kind, folder] : kinds) {
        // The match is exact and case-sensitive; the upload route trims the value beforehand.
        // "capture" gives playground/captures and the base name playground_capture.
        if (media_kind != kind) continue;
        const std::string joined = "playground/" + std::string(folder);
        auto subfolder = normalized(joined);
        if (!subfolder) return refusal_of(joined);
        return MediaTarget{*subfolder, "playground_" + std::string(kind)};
    }
    return fmt::format("media_kind 无效: {}", media_kind);
}

// Not a coroutine itself: it hands back the awaitable of with_staging, which keeps a reference to
// `req`, so the request must outlive it. The three handlers below work the same way.
HandlerResult upload_shot_media(http::Request& req) {
    return with_staging(req, Staging::Where::OutputFolder, receive_shot_media);
}

HandlerResult upload_asset_media(http::Request& req) {
    return with_staging(req, Staging::Where::OutputFolder, receive_asset_media);
}

HandlerResult upload_playground_media(http::Request& req) {
    return with_staging(req, Staging::Where::OutputFolder, receive_playground_media);
}

// The ComfyInput setting makes the file spool inside ComfyUI's own input folder, which need not
// share a file system with the application's output folder.
HandlerResult upload_to_comfyui_input(http::Request& req) {
    return with_staging(req, Staging::Where::ComfyInput, receive_comfyui_input);
}

}  // namespace velmor::server::routes::file
