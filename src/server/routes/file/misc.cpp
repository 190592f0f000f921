// Smaller routes of the group: the playground board, dataset captions, export packs, the
// application cache clean-up and opening the output folder in the file browser.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <zip.h>

#include "http/blocking.hpp"
#include "json/json.hpp"
#include "server/routes/file.hpp"
#include "server/routes/file/fileio.hpp"
#include "server/routes/file/handlers.hpp"
#include "server/routes/file/paths.hpp"
#include "server/utils/error.hpp"
#include "server/utils/path_security.hpp"
#include "server/utils/storage.hpp"

// Handed to posix_spawnp so that the file browser inherits this process's environment, which it
// needs to find the desktop session.
extern char** environ;

namespace velmor::server::routes::file {

struct SaveDatasetCaptionRequest {
    std::string filename;
    std::optional<std::string> subfolder;
    std::string content;
};
struct SaveDatasetCaptionResponse {
    bool success = true;
    std::optional<std::string> path;
};
struct ExportFileInfo {
    std::string filename;
    std::optional<std::string> subfolder, type;
};
// Without save_path the archive is the response body; with it the server writes the archive to
// that path and answers in JSON.
struct ExportPackRequest {
    std::vector<ExportFileInfo> files;
    std::optional<std::string> save_path;
};
// Sent only when the archive was saved to disk. skipped holds archive entry names, subfolder
// included, of files that were requested but not packed.
struct ExportPackResponse {
    bool success = true;
    std::string message;
    std::vector<std::string> skipped;
};
struct OpenOutputFolderRequest {
    std::optional<std::string> subfolder;
};
// A file browser that does not start is reported here with success false and a reason, while a
// folder that cannot be created is raised as an AppError instead.
struct OpenOutputFolderResponse {
    bool success = false;
    std::string path;
    std::optional<std::string> error;
};

}  // namespace velmor::server::routes::file

namespace velmor {
namespace fm = server::routes::file;
template <>
inline constexpr auto json::form<fm::SaveDatasetCaptionRequest> =
    json::record(json::field("filename", &fm::SaveDatasetCaptionRequest::filename),
                 json::field("subfolder", &fm::SaveDatasetCaptionRequest::subfolder),
                 json::field("content", &fm::SaveDatasetCaptionRequest::content));
template <>
inline constexpr auto json::form<fm::SaveDatasetCaptionResponse> =
    json::record(json::field("success", &fm::SaveDatasetCaptionResponse::success),
                 json::field("path", &fm::SaveDatasetCaptionResponse::path).skip_if_none());
template <>
inline constexpr auto json::form<fm::ExportFileInfo> =
    json::record(json::field("filename", &fm::ExportFileInfo::filename),
                 json::field("subfolder", &fm::ExportFileInfo::subfolder), json::field("type", &fm::ExportFileInfo::type));
template <>
inline constexpr auto json::form<fm::ExportPackRequest> = json::record(
    json::field("files", &fm::ExportPackRequest::files), json::field("save_path", &fm::ExportPackRequest::save_path));
template <>
inline constexpr auto json::form<fm::ExportPackResponse> =
    json::record(json::field("success", &fm::ExportPackResponse::success),
                 json::field("message", &fm::ExportPackResponse::message),
                 json::field("skipped", &fm::ExportPackResponse::skipped));
template <>
inline constexpr auto json::form<fm::OpenOutputFolderRequest> =
    json::record(json::field("subfolder", &fm::OpenOutputFolderRequest::subfolder));
template <>
inline constexpr auto json::form<fm::OpenOutputFolderResponse> =
    json::record(json::field("success", &fm::OpenOutputFolderResponse::success),
                 json::field("path", &fm::OpenOutputFolderResponse::path),
                 json::field("error", &fm::OpenOutputFolderResponse::error).skip_if_none());
}  // namespace velmor

namespace velmor::server::routes::file {
namespace {
namespace storage = utils::storage;

// ---- Playground board -----------------------------------------------------------------------

bool board_outline_ok(const boost::json::value& v) {
    // Checks the outline only: {"version":1,"board":{},"cards":[]} passes, further keys are
    // allowed, and the contents of board and cards are not looked at.
    const auto* o = v.if_object();
    if (!o) return false;
    auto version = o->find("version"), board = o->find("board"), cards = o->find("cards");
    // Each end() test stands before the access to its value, since a missing key gives an iterator
    // that must not be dereferenced.
    return version != o->end() && version->value().is_number() && board != o->end() && board->value().is_object() &&
           cards != o->end() && cards->value().is_array();
}

// ---- Export pack ----------------------------------------------------------------------------

struct ZipArchive {
    // The growing in-memory buffer that receives the finished archive. This object holds its own
    // reference to it, apart from the one the zip handle uses.
    zip_source_t* source = nullptr;
    // Null once finish has closed the archive, which tells the destructor that there is nothing
    // left to discard.
    zip_t* zip = nullptr;
    ZipArchive() {
        zip_error_t err;
        zip_error_init(&err);
        source = zip_source_buffer_create(nullptr, 0, 0, &err);
        // A successful zip_open_from_source takes over one reference and gives it up when the
        // archive closes. The extra one taken here keeps the buffer alive, so that finish can read
        // the result afterwards.
        zip_source_keep(source);
        zip = zip_open_from_source(source, ZIP_TRUNCATE, &err);
        zip_error_fini(&err);
        if (!zip) throw AppError::internal("Failed to build export zip response: cannot start archive");
    }
    ~ZipArchive() {
        // Reached with an open handle when building was cut short by an exception; discarding
        // drops the pending entries without writing them.
        if (zip) zip_discard(zip);
        if (source) zip_source_free(source);
    }
    // False when the entry cannot be added (a name already in the archive, for one).
    bool add(const std::string& name, const std::string& bytes, time_t mtime) {
        // The last argument 0 tells libzip not to free the bytes. It does not copy them either, so
        // they have to outlive this call and stay unchanged until finish.
        zip_source_t* s = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
        if (!s) return false;
        // Without an overwrite flag a name that is already present is refused. On success the
        // archive owns the source, so it is freed by hand only in the failure branch.
        zip_int64_t index = zip_file_add(zip, name.c_str(), s, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(s);
            return false;
        }
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
        zip_file_set_mtime(zip, static_cast<zip_uint64_t>(index), mtime, 0);
        return true;
    }
    std::string finish() {
        // The real work happens here: zip_close reads the sources, compresses them and writes the
        // buffer. A failed close leaves the handle open, and the destructor then discards it.
        if (zip_close(zip) != 0) throw AppError::internal("Failed to build export zip response: cannot finish archive");
        // A successful zip_close has already freed the handle, so discarding it again would be a
        // double free.
        zip = nullptr;
        std::string out;
        if (zip_source_open(source) != 0) return out;
        // The buffer's size is found by seeking to its end and asking for the position; the second
        // seek goes back so that the read starts at the first byte.
        zip_source_seek(source, 0, SEEK_END);
        auto size = zip_source_tell(source);
        zip_source_seek(source, 0, SEEK_SET);
        out.resize(static_cast<std::size_t>(std::max<zip_int64_t>(size, 0)));
        zip_source_read(source, out.data(), out.size());
        zip_source_close(source);
        return out;
    }
};

// entry is the name inside the archive, with forward slashes; filename and subfolder locate the
// file on disk under either output folder.
struct PackItem {
    std::string entry;
    std::string filename;
    std::string subfolder;
};

// The archive bytes, and the names of requested files that were left out.
std::pair<std::string, std::vector<std::string>> build_pack(const std::vector<PackItem>& items, const fs::path& app,
                                                            const fs::path& comfy) {
    ZipArchive archive;
    // Every bytes buffer stays alive until the archive is closed: libzip reads them then.
    std::vector<std::unique_ptr<std::string>> held;
    std::vector<std::string> skipped;
    const time_t now = std::time(nullptr);
    for (const auto& item : items) {
        std::optional<fs::path> found;
        // The app's folder wins when both hold the file. The second folder is tried only if it is
        // a different one, which saves a repeated lookup.
        if (auto c = join_rel(app, item.subfolder, item.filename); is_regular(c)) found = c;
        else if (app != comfy)
            if (auto c2 = join_rel(comfy, item.subfolder, item.filename); is_regular(c2)) found = c2;
        bool added = false;
        if (found) {
            try {
                held.push_back(std::make_unique<std::string>(storage::read_text_file(*found)));
                // A file that cannot be read raises std::system_error before this line and leaves
                // added false, so one bad file does not spoil the whole pack.
                added = archive.add(item.entry, *held.back(), now);
            } catch (const std::system_error&) {
            }
        }
        // Covers a file not found, one that could not be read and one the archive refused. If
        // "a.png" is requested twice, the first is packed and the second is listed here.
        if (!added) skipped.push_back(item.entry);
    }
    // finish runs while the return value is built, before the locals are destroyed, so the held
    // buffers still exist when libzip reads them.
    return {archive.finish(), std::move(skipped)};
}

// ---- App cache ------------------------------------------------------------------------------

std::size_t empty_temp_folder(const fs::path& temp) {
    std::size_t removed = 0;
    // A folder that was never created counts as empty and leaves no log line.
    if (!path_exists(temp)) return 0;
    std::error_code ec;
    fs::directory_iterator it(temp, ec);
    if (ec) {
        SPDLOG_INFO("[Velmor] Cleaned app cache: {} items deleted", removed);
        return 0;
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        std::error_code rm;
        // One entry that cannot be deleted is logged and passed over, so the rest still go.
        // Entries that are neither regular files nor folders stay and are not counted.
        if (is_regular(p)) {
            fs::remove(p, rm);
            if (rm) SPDLOG_WARN("Failed to delete temp file {}: {}", debug_quoted(p), rm.message());
            else ++removed;
        } else if (fs::is_directory(p, rm)) {
            // is_directory follows links, so a link to a folder arrives here too. Only the link
            // itself is removed; what it points to may lie outside the temp folder.
            if (fs::is_symlink(p, rm)) fs::remove(p, rm);
            else fs::remove_all(p, rm);
            if (rm) SPDLOG_WARN("Failed to delete temp dir {}: {}", debug_quoted(p), rm.message());
            else ++removed;
        }
    }
    SPDLOG_INFO("[Velmor] Cleaned app cache: {} items deleted", removed);
    return removed;
}

// Starts the file browser on the folder and does not wait for it.
std::optional<std::string> start_file_browser(const fs::path& folder) {
    // argv wants writable character pointers, so the path gets a string of its own that lives
    // through the spawn. No shell is involved, and a path with blanks stays one argument.
    std::string arg = folder.string();
    char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    // posix_spawnp returns the error number itself, so errno is not consulted. Only a failed start
    // is seen here, not a browser that exits with an error later.
    if (rc != 0) return std::error_code(rc, std::generic_category()).message();
    // Reap it in the background so no zombie is left once it ends.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return std::nullopt;
}

}  // namespace

// A board that is missing, unreadable, not valid UTF-8 or not valid JSON is answered as "data":
// null with success true, so a caller cannot tell these cases apart.
HandlerResult get_playground_board(http::Request& req) {
    const auto& state = req.state<AppState>();
    fs::path file = co_await get_app_output_dir(state) / "playground" / "board.json";
    auto job = [file]() -> boost::json::value {
        if (!path_exists(file)) return nullptr;
        try {
            auto text = storage::read_text_file(file);
            if (!storage::is_valid_utf8(text)) return nullptr;
            return json::parse(text);
        } catch (...) {
            return nullptr;
        }
    };
    boost::json::object out;
    out["data"] = co_await http::blocking(std::move(job));
    out["success"] = true;
    co_return http::json_text(json::write(boost::json::value(std::move(out))));
}

HandlerResult save_playground_board(http::Request& req) {
    auto value = req.json<boost::json::value>();
    // Checked before the output folder is looked up, so a malformed snapshot never replaces the
    // stored board.
    if (!board_outline_ok(value))
        throw AppError::bad_request("画板快照结构不合法：需要 version、board 与 cards 字段。");
    const auto& state = req.state<AppState>();
    fs::path file = co_await get_app_output_dir(state) / "playground" / "board.json";
    // value is captured by reference to avoid copying a large board. It lives in the coroutine's
    // frame, which stays in place while the job is awaited.
    auto job = [file, &value] {
        try {
            storage::save_json_atomic(file, value);
        } catch (const std::system_error& e) {
            throw AppError::from_io(e);
        }
    };
    co_await http::blocking(std::move(job));
    co_return http::json_text(R"({"success":true})");
}

HandlerResult save_dataset_caption(http::Request& req) {
    auto body = req.json<SaveDatasetCaptionRequest>();
    const auto& state = req.state<AppState>();
    const std::string subfolder = normalize_and_validate_rel_path(body.subfolder.value_or(""));
    if (body.filename.empty()) throw AppError::bad_request("Filename cannot be empty");
    // The lower-case copy serves only to test the ending; a name such as "Cat.TXT" keeps its own
    // spelling.
    std::string lower = body.filename;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string caption;
    if (lower.size() >= 4 && lower.ends_with(".txt")) {
        caption = body.filename;
    } else {
        auto stem = fs::path(body.filename).stem();
        // Swaps the last extension for .txt: "cat.01.png" gives "cat.01.txt". A name without a
        // usable stem is kept whole, so ".." becomes "...txt" and is turned down by the check
        // below.
        caption = (fs::path(body.filename).has_filename() && stem != "." && stem != ".." ? stem.string() : body.filename) + ".txt";
    }
    // Tests the derived name, because that is what gets joined to the folder. Two dots in a row
    // are refused anywhere, so "a..b.txt" fails as well.
    if (caption.find("..") != std::string::npos || caption.find('/') != std::string::npos ||
        caption.find('\\') != std::string::npos)
        throw AppError::bad_request("Filename is not safe");
    auto cfg = co_await state.config->read();
    const fs::path app = storage::get_app_output_dir(*cfg, state.data_dir());
    const fs::path dir = subfolder.empty() ? app : app / subfolder;
    // Captures by reference and is passed through std::ref, which works because the coroutine
    // waits for it before its locals go away.
    auto job = [&] {
        std::error_code ec;
        if (!path_exists(dir)) fs::create_directories(dir, ec);
        // ec stays clear when the folder already exists, so this fires only after a failed
        // creation.
        if (ec) throw AppError::internal("Failed to create directory: " + ec.message());
        try {
            // An existing caption is replaced as a whole, and if the write fails the old one is
            // still there.
            write_replace(dir / caption, body.content);
        } catch (const std::system_error& e) {
            throw AppError::internal("Failed to write caption file: " + e.code().message());
        }
        SPDLOG_INFO("[Velmor] Dataset caption saved: {} (subfolder: {})", caption, debug_quoted(subfolder));
    };
    co_await http::blocking(std::ref(job));
    co_return http::json_response(SaveDatasetCaptionResponse{true, path_text(dir / caption)});
}

HandlerResult export_pack(http::Request& req) {
    auto body = req.json<ExportPackRequest>();
    const auto& state = req.state<AppState>();
    if (body.files.empty()) throw AppError::bad_request("未指定文件");
    std::optional<fs::path> save_path;
    if (body.save_path) {
        std::string trimmed(storage::trim_white_space(*body.save_path));
        // The path is validated before anything is read or packed, so a bad destination fails
        // without the cost of building an archive.
        auto job = [trimmed] { return utils::path_security::validate_file_save_path(trimmed, false); };
        save_path = co_await http::blocking(std::move(job));
    }
    fs::path app = co_await get_app_output_dir(state);
    fs::path comfy = co_await get_comfy_output_dir(state);
    std::vector<PackItem> items;
    for (const auto& f : body.files) {
        std::string subfolder = normalize_and_validate_rel_path(f.subfolder.value_or(""));
        // An empty name is dropped quietly and does not show up in skipped, though its subfolder
        // has been validated by then.
        if (f.filename.empty()) continue;
        // One unsafe name rejects the whole request, unlike a missing file, which is merely left
        // out of the pack.
        if (!is_safe_path_component(f.filename)) throw AppError::bad_request("文件名不安全");
        // Subfolder "shots/1" and file "a.png" give the entry "shots/1/a.png", so equal names from
        // different subfolders do not collide.
        items.push_back({subfolder.empty() ? f.filename : subfolder + "/" + f.filename, f.filename, subfolder});
    }
    auto build = [&] { return build_pack(items, app, comfy); };
    auto [archive, skipped] = co_await http::blocking(std::ref(build));
    if (!save_path) {
        http::Response r = http::bytes(200, std::move(archive), "application/zip");
        r.headers.set("Content-Disposition", "attachment; filename=\"export_pack.zip\"");
        // The body is the archive itself, so only the number of left-out files fits in a header;
        // their names are not sent.
        r.headers.set("X-Export-Skipped", std::to_string(skipped.size()));
        co_return r;
    }
    SPDLOG_INFO("[Velmor] Export to disk request: {}", save_path->string());
    auto write = [&] {
        // O_EXCL makes an existing file an error instead of overwriting it. The bytes go straight
        // to the final name, without a temporary sibling.
        int fd = ::open(save_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) throw AppError::bad_request("目标文件已存在");
            throw AppError::internal(fmt::format("无法创建输出文件: {}", std::strerror(errno)));
        }
        std::string_view rest = archive;
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // The reason is copied first, because close and unlink may change errno. The
                // unlink then takes away the half-written file.
                std::string reason = std::strerror(errno);
                ::close(fd);
                ::unlink(save_path->c_str());
                throw AppError::internal(fmt::format("写入文件失败: {}", reason));
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // fsync waits until the data has been handed to the disk, so a storage error surfaces here
        // and not after success was reported.
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
            std::string reason = std::strerror(errno);
            ::unlink(save_path->c_str());
            throw AppError::internal(fmt::format("刷新文件失败: {}", reason));
        }
    };
    co_await http::blocking(std::ref(write));
    SPDLOG_INFO("[Velmor] Export file written successfully to: {}", save_path->string());
    co_return http::json_response(ExportPackResponse{true, "Export successful", std::move(skipped)});
}

HandlerResult clean_app_cache(http::Request& req) {
    const auto& state = req.state<AppState>();
    auto cfg = co_await state.config->read();
    // The count of removed items is dropped: the reply is success even if some could not be
    // deleted, and those appear only in the log.
    auto job = [temp = state.data_dir() / "temp"] { empty_temp_folder(temp); };
    co_await http::blocking(std::move(job));
    co_return http::json_response(SuccessResponse{true});
}

HandlerResult open_output_folder(http::Request& req) {
    auto body = req.json<OpenOutputFolderRequest>();
    const auto& state = req.state<AppState>();
    const std::string subfolder = normalize_and_validate_rel_path(body.subfolder.value_or(""));
    fs::path app;
    {
        // The inner block ends the life of cfg as soon as the path is known, so it is not held
        // while the folder is created and opened.
        auto cfg = co_await state.config->read();
        app = storage::get_app_output_dir(*cfg, state.data_dir());
    }
    const fs::path folder = subfolder.empty() ? app : app / subfolder;
    // The folder is created first, so the file browser is not started on a path that does not
    // exist yet.
    auto make = [folder] {
        std::error_code ec;
        if (!path_exists(folder)) fs::create_directories(folder, ec);
        if (ec) throw AppError::internal("Failed to create directory: " + ec.message());
    };
    co_await http::blocking(std::move(make));
    const std::string path = path_text(folder);
    SPDLOG_INFO("[Velmor] Opening folder: {}", path);
    if (auto failure = start_file_browser(folder)) {
        SPDLOG_ERROR("[Velmor] Failed to open folder: {}", *failure);
        co_return http::json_response(OpenOutputFolderResponse{false, path, "Failed to open folder: " + *failure});
    }
    SPDLOG_INFO("[Velmor] Opened folder: {}", path);
    // Success means that the process was started, not that a window has appeared.
    co_return http::json_response(OpenOutputFolderResponse{true, path, std::nullopt});
}

}  // namespace velmor::server::routes::file
