/*
 * Produces a project's cover in two locked phases with the slow work between them. The handler
 * checks the id and waits for a slot; the first phase returns an existing cover or collects the
 * storyboard's video URLs. With the metadata lock released, FFmpeg turns one of up to four of
 * those videos into a temporary JPEG. The second phase takes the lock again, reloads the metadata
 * and either keeps a cover that appeared meanwhile or renames the JPEG into place and records its
 * URL.
 */
#include "server/routes/project/video_cover.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "http/blocking.hpp"
#include "server/async_lock.hpp"
#include "server/routes/ffmpeg/tools.hpp"
#include "server/routes/online_media/video_frame_extract.hpp"
#include "server/routes/project/media_urls.hpp"
#include "server/routes/project/metadata.hpp"
#include "server/routes/project/storyboard_files.hpp"
#include "server/state.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::project {

namespace storage = utils::storage;

namespace {

// Applies to each program run on its own, so one candidate can take up to 20 s of probing plus 20
// s of extraction.
constexpr auto PROGRAM_LIMIT = std::chrono::seconds(20);

// Two frame extractions at a time; waiters are served in arrival order.
AsyncSemaphore& extraction_slots() {
    // Built on first use and shared by all requests, which makes the limit hold for the whole
    // process.
    static AsyncSemaphore slots(2);
    return slots;
}

// Returns nothing on any failure, including a timeout; the caller then takes the frame at 0 s.
std::optional<double> probe_duration(const std::string& ffprobe, const std::string& input) {
    auto run = ffmpeg::run_program(ffprobe,
                                   {"-v", "error", "-show_entries", "format=duration", "-of",
                                    "default=noprint_wrappers=1:nokey=1", input},
                                   PROGRAM_LIMIT, true);
    if (!run.started || run.timed_out || run.exit_code != 0) return std::nullopt;
    std::string text(storage::trim_white_space(storage::utf8_lossy(run.stdout_text)));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    // The whole output must be one number: "N/A" leaves end at the start, and "inf" parses but is
    // not finite, so both are refused.
    if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

bool extract_cover_jpeg(const std::string& ffmpeg_cmd, const std::string& input, double seek, const fs::path& out) {
    char seek_text[64];
    std::snprintf(seek_text, sizeof seek_text, "%.3f", seek);
    // Seeking before -i jumps in the input instead of decoding up to the position. The filter caps
    // the width at 640 and keeps the height even: 1920x1080 becomes 640x360, while a 480 wide
    // video keeps its width.
    auto run = ffmpeg::run_program(ffmpeg_cmd,
                                   {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss", seek_text, "-i",
                                    input, "-frames:v", "1", "-vf", "scale='min(640,iw)':-2", "-q:v", "4",
                                    out.string()},
                                   PROGRAM_LIMIT);
    std::error_code ec;
    // FFmpeg can exit with 0 without writing a frame, for instance when the seek lands past the
    // end, so the file itself is checked too.
    return run.started && !run.timed_out && run.exit_code == 0 && fs::exists(out, ec);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Expects the caller to hold an extraction slot for the whole call.
asio::awaitable<http::Response> cover_with_slot(const AppState& state, const std::string& id) {
    fs::path project_dir, output_dir;
    {
        // The configuration lock ends with this block, before the metadata lock is taken.
        auto cfg = co_await state.config->read();
        project_dir = storage::get_projects_dir(*cfg, state.data_dir()) / id;
        output_dir = storage::get_app_output_dir(*cfg, state.data_dir());
    }
    fs::path rel = fs::path(id) / "_cover" / "video-cover.jpg";
    fs::path cover = output_dir / rel;
    // Sits in the cover's own folder so that the later rename stays on one file system; the random
    // part keeps concurrent requests for one project apart.
    fs::path temp = cover.parent_path() / (".video-cover-" + boost::uuids::to_string(boost::uuids::random_generator()()) + ".jpg");

    std::vector<std::string> candidates;
    {
        // Covers both the metadata check and the storyboard load; the _locked loader relies on the
        // lock being held here already.
        auto guard = co_await lock_project_metadata(project_dir);
        auto read_job = [project_dir] { return storage::load_json<models::ProjectMeta>(project_dir / "meta.json"); };
        auto meta = co_await http::blocking(read_job);
        if (!meta) throw AppError::not_found("项目不存在: " + id);
        if (auto existing = existing_cover(*meta)) co_return http::json_response(*existing);
        auto episode = co_await load_or_migrate_storyboard_locked(state, id);
        // The folder must exist before FFmpeg runs, since the temporary file is written there.
        auto dir_job = [cover] {
            std::error_code ec;
            fs::create_directories(cover.parent_path(), ec);
            if (ec) throw AppError::from_io(ec);
        };
        co_await http::blocking(dir_job);
        for (const auto& shot : episode.shots) {
            if (!shot.video_url) continue;
            auto t = storage::trim_white_space(*shot.video_url);
            if (!t.empty()) candidates.emplace_back(t);
        }
    }
    if (candidates.empty()) co_return http::json_response(VideoCoverResponse{false, std::nullopt});
    auto find_job = [] { return std::make_pair(ffmpeg::find_ffmpeg(), ffmpeg::find_ffprobe()); };
    auto [ffmpeg_cmd, ffprobe_cmd] = co_await http::blocking(find_job);
    // Only FFmpeg is required; without FFprobe the duration stays unknown.
    if (!ffmpeg_cmd) throw AppError::bad_request("未找到 FFmpeg，无法生成视频封面");
    std::uint32_t j = jitter();
    std::size_t n = candidates.size();
    // Starts at a varying video but keeps the cyclic order: with n = 3 and j = 250000007 the
    // remainder is 2, giving the order 2, 0, 1. n is not zero here because an empty list has
    // already returned.
    std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(j % n), candidates.end());
    for (std::size_t i = 0; i < std::min<std::size_t>(4, n); ++i) {
        std::string input;
        try {
            input = co_await online_media::resolve_video_input(state, candidates[i]);
        } catch (const std::exception&) {
            continue;
        }
        // An input that is still remote after resolving is passed over and still uses up one of
        // the four attempts.
        if (input.starts_with("http://") || input.starts_with("https://")) continue;
        auto probe = ffprobe_cmd;
        auto ff = *ffmpeg_cmd;
        auto extract_job = [probe, ff, input, j, temp] {
            std::optional<double> duration;
            if (probe) duration = probe_duration(*probe, input);
            return extract_cover_jpeg(ff, input, cover_seek_time(duration, j), temp);
        };
        if (!co_await http::blocking(extract_job)) {
            remove_quietly(temp);
            continue;
        }
        // Built from the final path, which is the same for every candidate, so a failure ends the
        // request instead of trying the next video.
        auto url = build_output_view_url(rel);
        if (!url) {
            remove_quietly(temp);
            co_return http::json_response(VideoCoverResponse{false, std::nullopt});
        }
        // The lock was free during extraction, so the project may have been deleted or given a
        // cover; the job below reads the metadata afresh instead of using the earlier copy.
        auto guard = co_await lock_project_metadata(project_dir);
        auto commit_job = [project_dir, temp, cover, url]() -> VideoCoverResponse {
            auto meta = storage::load_json<models::ProjectMeta>(project_dir / "meta.json");
            if (!meta) {
                remove_quietly(temp);
                throw AppError::not_found("项目已不存在，取消生成封面");
            }
            if (auto existing = existing_cover(*meta)) {
                remove_quietly(temp);
                return *existing;
            }
            std::error_code ec;
            // The rename comes before the metadata is saved, so cover_image is not recorded for a
            // picture that failed to move into place.
            fs::rename(temp, cover, ec);
            if (ec) {
                remove_quietly(temp);
                throw AppError::from_io(ec);
            }
            meta->cover_image = *url;
            try {
                storage::save_text_atomic(project_dir / "meta.json", json::write_pretty(*meta));
            } catch (const std::system_error& e) {
                throw AppError::from_io(e);
            }
            return VideoCoverResponse{true, *url};
        };
        co_return http::json_response(co_await http::blocking(commit_job));
    }
    co_return http::json_response(VideoCoverResponse{false, std::nullopt});
}

}  // namespace

// Nothing means a cover has to be made. Shot previews count as success without a URL, so the
// response then omits cover_image. Text of only white space counts as absent.
std::optional<VideoCoverResponse> existing_cover(const models::ProjectMeta& meta) {
    if (!storage::trim_white_space(meta.cover_image).empty()) return VideoCoverResponse{true, meta.cover_image};
    for (const auto& p : meta.stats.shot_previews) {
        if (!storage::trim_white_space(p).empty()) return VideoCoverResponse{true, std::nullopt};
    }
    return std::nullopt;
}

std::uint32_t jitter() {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would wrap in the unsigned cast.
    if (ns < 0) return 0;
    return static_cast<std::uint32_t>(ns % 1000000000);
}

double cover_seek_time(std::optional<double> duration, std::uint32_t j) {
    // Written as a negated comparison so that NaN also ends up at 0, like unknown durations and
    // those up to one second.
    if (!duration || !(*duration > 1.0)) return 0.0;
    // Lands between 20% and just under 65% of the video: for 10 s and j = 500 it is (0.5 * 0.45 +
    // 0.2) * 10 = 4.25 s.
    return ((static_cast<double>(j % 1000) / 1000.0) * 0.45 + 0.2) * *duration;
}

asio::awaitable<http::Response> generate_video_cover(http::Request& req) {
    auto id = req.path<std::string>("id");
    // The id becomes a folder name, so separators and dot names are refused. The explicit length 4
    // keeps the NUL in the set.
    if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/:\\\0", 4)) != std::string::npos) {
        throw AppError::bad_request("无效的项目 ID");
    }
    const auto& state = req.state<AppState>();
    // The permit lives in this coroutine's frame, so the slot stays taken until the response is
    // ready.
    auto permit = co_await extraction_slots().acquire();
    co_return co_await cover_with_slot(state, id);
}

}  // namespace velmor::server::routes::project
