/*
 * Decides whether a video reference means a file on this machine or an address to hand on. The
 * text is first parsed as a `/view` query; when that yields a reference, its type picks candidate
 * root folders from the configuration, and a blocking job tries them in order and returns the
 * first confined match. An http(s) text that is no view query, or whose file is not found, is
 * returned trimmed.
 */
#include "server/routes/online_media/video_frame_extract.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "http/blocking.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"
#include "server/routes/file/paths.hpp"

namespace velmor::server::routes::online_media {

namespace fs = std::filesystem;
namespace storage = utils::storage;

namespace {

struct ViewReference {
    std::string filename;
    std::string subfolder;
    std::string type = "output";
};

std::optional<ViewReference> parse_view_video_query(std::string_view text) {
    std::string t(storage::trim_white_space(text));
    if (t.starts_with("/view")) t = "http://placeholder.invalid" + t;
    auto parsed = boost::urls::parse_uri_reference(t);
    if (!parsed || parsed->path() != "/view") return std::nullopt;
    std::optional<std::string> filename;
    ViewReference ref;
    for (auto param : parsed->params()) {
        std::string value(storage::trim_white_space(param.value));
        if (param.key == "filename") filename = value;
        else if (param.key == "subfolder") ref.subfolder = value;
        else if (param.key == "type") ref.type = value;
    }
    if (!filename || filename->empty()) throw AppError::bad_request("视频地址缺少 filename");
    // A `..` is refused even inside a name such as `clip..final.mp4`; with both separators refused
    // too, the name can add only one path component.
    if (filename->find("..") != std::string::npos || filename->find('/') != std::string::npos ||
        filename->find('\\') != std::string::npos) {
        throw AppError::bad_request("视频文件名不安全");
    }
    ref.filename = *filename;
    ref.subfolder = file::normalize_and_validate_rel_path(ref.subfolder);
    return ref;
}

// The candidate inside `root` when it is a regular file whose real location stays inside the
// real root, so that a symbolic link cannot lead FFmpeg out of the output folder.
std::optional<std::string> confined_file(const fs::path& root, const ViewReference& ref) {
    fs::path candidate = root;
    if (!ref.subfolder.empty()) candidate /= ref.subfolder;
    candidate /= ref.filename;
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    auto real_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    auto real = fs::canonical(candidate, ec);
    if (ec) return std::nullopt;
    // Compares by path component, not by text: with root `/data/out`, a file in `/data/out2` gives
    // `../out2/a.mp4` and is refused although the strings share a prefix.
    auto rel = real.lexically_relative(real_root);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return storage::utf8_lossy(real.native());
}

}  // namespace

boost::asio::awaitable<std::string> resolve_video_input(const AppState& state, std::string_view video_url) {
    std::string trimmed(storage::trim_white_space(video_url));
    if (trimmed.empty()) throw AppError::bad_request("video_url is required");
    if (trimmed.starts_with("data:") || trimmed.starts_with("blob:")) {
        throw AppError::bad_request("浏览器临时视频地址不能用于后端精确抽帧");
    }
    bool remote = trimmed.starts_with("http://") || trimmed.starts_with("https://");
    auto ref = parse_view_video_query(trimmed);
    if (!ref) {
        if (remote) co_return trimmed;
        throw AppError::bad_request("不支持的视频地址格式");
    }
    std::vector<fs::path> roots;
    {
        auto cfg = co_await state.config->read();
        if (ref->type == "input") {
            if (!storage::trim_white_space(cfg->comfyui_dir).empty()) {
                roots.push_back(fs::path(std::string(storage::trim_white_space(cfg->comfyui_dir))) / "input");
            }
        } else {
            // Every type other than `input` lands here. The app's own output folder goes first, so
            // it wins when both folders hold the file.
            roots.push_back(storage::get_app_output_dir(*cfg, state.data_dir()));
            if (auto comfy = storage::get_comfy_output_dir(*cfg)) roots.push_back(*comfy);
        }
    }
    ViewReference view = *ref;
    auto job = [roots, view]() -> std::optional<std::string> {
        for (const auto& root : roots) {
            if (auto found = confined_file(root, view)) return found;
        }
        return std::nullopt;
    };
    auto found = co_await http::blocking(std::move(job));
    if (found) co_return *found;
    if (remote) co_return trimmed;
    throw AppError::bad_request("找不到可用于抽帧的视频文件");
}

}  // namespace velmor::server::routes::online_media
