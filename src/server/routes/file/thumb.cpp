// GET /thumb and GET /system-video-thumb.
#include "server/routes/file/thumb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>
#include <vips/vips8>

#include "http/blocking.hpp"
#include "http/client/client.hpp"
#include "server/routes/file/fileio.hpp"
#include "server/routes/file/handlers.hpp"
#include "server/routes/file/paths.hpp"
#include "server/routes/file/view.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"
#include "server/async_lock.hpp"

// Handed to posix_spawnp so that the child inherits the server's environment, PATH included. It
// must be declared at global scope, because inside the namespace it would name a different
// variable.
extern char** environ;

namespace velmor::server::routes::file {

// Query of both routes, which differ in their default box (320x320 for images, 640x360 for
// videos). v has no effect on the picture: it only enters the cache key, so a new value makes the
// server build the thumbnail afresh.
struct ViewThumbnailQuery {
    std::string filename;
    std::optional<std::string> subfolder;
    std::optional<std::string> type;
    std::optional<std::uint32_t> w, h;
    std::optional<std::uint8_t> q;
    std::optional<std::string> v;
};

}  // namespace velmor::server::routes::file

namespace velmor {
// A specialisation has to stand in a namespace enclosing its template, which is why the route
// namespace is closed before it and reopened after.
template <>
inline constexpr auto json::form<server::routes::file::ViewThumbnailQuery> = json::record(
    json::field("filename", &server::routes::file::ViewThumbnailQuery::filename),
    json::field("subfolder", &server::routes::file::ViewThumbnailQuery::subfolder),
    json::field("type", &server::routes::file::ViewThumbnailQuery::type),
    json::field("w", &server::routes::file::ViewThumbnailQuery::w),
    json::field("h", &server::routes::file::ViewThumbnailQuery::h),
    json::field("q", &server::routes::file::ViewThumbnailQuery::q),
    json::field("v", &server::routes::file::ViewThumbnailQuery::v));
}  // namespace velmor

namespace velmor::server::routes::file {
namespace {
namespace storage = utils::storage;

// Upper bound in bytes (512 MiB) for the uncompressed pixels of one source image. At three 8-bit
// bands, 13000x13000 needs 507,000,000 bytes and passes, while 14000x14000 needs 588,000,000 and
// is refused.
constexpr std::uint64_t DECODE_BUDGET = 536870912;
constexpr auto STILL_TIMEOUT = std::chrono::seconds(30);

// One process-wide pair of permits, shared by the local and remote image paths, so that their
// memory-hungry decodes do not all run at once.
AsyncSemaphore& THUMB_DECODE_PERMITS() {
    static AsyncSemaphore permits(2);
    return permits;
}


// If start-up throws, call_once leaves the flag unset and the next request tries again. A cache
// maximum of 0 turns off libvips' operation cache, so finished operations do not keep images alive
// between requests.
void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("velmor")) throw AppError::internal("libvips failed to start");
        vips_cache_set_max(0);
    });
}

enum class Format { None, Png, Jpeg, Gif, Webp, Tiff, Bmp };

// Judges by the leading bytes alone, never by the file name. Short input is harmless, since
// substr(0, n) clips and the comparison then fails.
Format sniff(std::string_view b) {
    auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
    if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
    if (starts("\xFF\xD8\xFF")) return Format::Jpeg;
    if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
    // RIFF is a general container, so the WEBP tag at offset 8 has to be checked too; the size
    // test comes first because substr(8) throws on a shorter view.
    if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return Format::Webp;
    // The lengths are explicit because these signatures contain a zero byte, at which a view built
    // from the bare literal would stop.
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Format::Tiff;
    if (starts("BM")) return Format::Bmp;
    return Format::None;
}

// Checks the signature only: a damaged image still passes here and fails later in the encoder. An
// empty or unreadable file counts as not decodable.
bool thumbnail_source_is_decodable(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 && sniff(std::string_view(buf, static_cast<std::size_t>(n))) != Format::None;
}

// Limits each side to 64..2048, so w=10 becomes 64 and w=5000 becomes 2048. The lower bound also
// keeps the scale factor in encode_thumbnail_jpeg above zero.
std::uint32_t clamp_box(std::optional<std::uint32_t> v, std::uint32_t def) {
    return std::clamp<std::uint32_t>(v.value_or(def), 64, 2048);
}
std::uint8_t clamp_quality(std::optional<std::uint8_t> v) {
    return std::clamp<std::uint8_t>(v.value_or(82), 40, 95);
}

std::optional<std::string> read_cached(const fs::path& cache_file) {
    if (!is_regular(cache_file)) return std::nullopt;
    return storage::read_text_file(cache_file);
}

// A failed write is only logged, since the finished JPEG can still be sent; the next request then
// simply misses the cache.
void store_cache(const fs::path& cache_file, const std::string& jpeg, const char* route) {
    try {
        write_replace(cache_file, jpeg);
    } catch (const std::system_error& e) {
        SPDLOG_WARN("[Velmor] {}: failed to write cache {}: {}", route, debug_quoted(cache_file), e.code().message());
    }
}

http::Response jpeg_answer(std::string bytes) {
    return build_bytes_response("image/jpeg", "public, max-age=300", std::move(bytes));
}

// The path is taken by value, as a coroutine may outlive the caller's temporaries once it
// suspends.
asio::awaitable<std::optional<std::string>> cached(fs::path cache_file) {
    auto job = [cache_file] { return read_cached(cache_file); };
    co_return co_await http::blocking(std::move(job));
}

asio::awaitable<std::string> read_source(fs::path path) {
    auto job = [path] { return storage::read_text_file(path); };
    co_return co_await http::blocking(std::move(job));
}

// Looks in the cache, probes the signature, then decodes under a permit and stores the result. A
// source that is no known image, or fails to decode, is served unchanged and nothing is cached for
// it.
asio::awaitable<http::Response> thumb_of_local(fs::path source, std::string filename, fs::path cache_file,
                                               std::uint32_t w, std::uint32_t h, std::uint8_t q) {
    if (auto hit = co_await cached(cache_file)) co_return jpeg_answer(std::move(*hit));
    auto probe = [source] { return thumbnail_source_is_decodable(source); };
    // Probing before asking for a permit lets files that need no decode, such as videos, pass
    // without queueing.
    if (!co_await http::blocking(std::move(probe))) co_return co_await serve_local_file(source, filename, std::nullopt);
    // Held until the coroutine ends, thus beyond the cache write, so that a waiting request for
    // the same thumbnail finds it at its second look. The source is also read only under the
    // permit, which limits how many are in memory.
    auto permit = co_await THUMB_DECODE_PERMITS().acquire();
    // A request that held the permit before may have made it meanwhile.
    if (auto hit = co_await cached(cache_file)) co_return jpeg_answer(std::move(*hit));
    std::string bytes = co_await read_source(source);
    std::string jpeg;
    // Carries the error out of the handler, because co_await is not allowed inside a catch block
    // and the fallback needs it.
    std::optional<std::string> failure;
    try {
        jpeg = co_await build_thumbnail_bytes(std::move(bytes), w, h, q);
    } catch (const AppError& e) {
        failure = e.message();
    }
    if (failure) {
        SPDLOG_WARN("[Velmor] view_thumbnail: fallback to original file {}: {}", debug_quoted(source), *failure);
        co_return co_await serve_local_file(source, filename, std::nullopt);
    }
    // Capturing jpeg by reference works because it lives in the coroutine frame and the job is
    // awaited before jpeg is moved into the answer.
    auto store = [cache_file, &jpeg] { store_cache(cache_file, jpeg, "view_thumbnail"); };
    co_await http::blocking(std::move(store));
    co_return jpeg_answer(std::move(jpeg));
}

// The download finishes before the permit is requested, so a slow remote server does not block
// other decodes.
asio::awaitable<http::Response> thumb_of_remote(std::string url, fs::path cache_file, std::uint32_t w, std::uint32_t h,
                                                std::uint8_t q) {
    if (auto hit = co_await cached(cache_file)) co_return jpeg_answer(std::move(*hit));
    SPDLOG_DEBUG("[Velmor] view_thumbnail: proxying source from ComfyUI: {}", http::client::redact_url(url));
    RemoteFile remote = co_await fetch_remote_file_with_range(url, std::nullopt);
    auto permit = co_await THUMB_DECODE_PERMITS().acquire();
    std::string jpeg;
    std::optional<std::string> failure;
    try {
        // The body is copied, not moved, because the fallback below sends the original bytes if
        // the encoding fails.
        jpeg = co_await build_thumbnail_bytes(remote.body, w, h, q);
    } catch (const AppError& e) {
        failure = e.message();
    }
    if (failure) {
        SPDLOG_WARN("[Velmor] view_thumbnail: fallback to original proxy {}: {}", http::client::redact_url(url), *failure);
        co_return build_bytes_response(remote.content_type, "max-age=300", std::move(remote.body));
    }
    auto store = [cache_file, &jpeg] { store_cache(cache_file, jpeg, "view_thumbnail"); };
    co_await http::blocking(std::move(store));
    co_return jpeg_answer(std::move(jpeg));
}

// ---- Video stills ---------------------------------------------------------------------------

struct ChildResult {
    // status is the raw wait status and needs the WIFEXITED and WEXITSTATUS macros. Test timed_out
    // first, as a killed child also has a status that is no normal exit.
    bool timed_out = false;
    int status = 0;
};

// Starts the program with a fixed argument list (no shell), stdin empty, stderr into a file;
// kills it when it outlives the time-out. Throws std::system_error when it cannot start.
ChildResult run_program(const std::vector<std::string>& args, const fs::path& stderr_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These opens take place in the child, so the server's own descriptors stay as they are.
    // Standard output is discarded; only the error text is kept.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers refer to the strings in args, which must be non-empty and outlive the spawn
    // call; the closing null ends the list.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Returns the error number itself instead of setting errno, hence the system_error built from
    // rc.
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category());
    const auto deadline = std::chrono::steady_clock::now() + STILL_TIMEOUT;
    ChildResult result;
    while (true) {
        // WNOHANG returns 0 while the child still runs, so this polls about every 10 ms. It
        // occupies its thread for up to the whole time-out and must not run on an event-loop
        // thread.
        pid_t done = ::waitpid(pid, &result.status, WNOHANG);
        if (done == pid) return result;
        if (done < 0 && errno != EINTR) return result;
        // After SIGKILL a blocking wait collects the child, which would otherwise remain as a
        // zombie.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &result.status, 0);
            result.timed_out = true;
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The still image the generator wrote, as bytes. On Linux the generator is FFmpeg, asked for
// one frame whose longer side is `size`, in place of macOS's Quick Look.
std::string generate_still(const fs::path& video, std::uint32_t size) {
    // The random UUID gives each call its own directory, so simultaneous requests for the same
    // video do not overwrite each other's still.
    fs::path temp = fs::temp_directory_path() / ("velmor-quicklook-" + boost::uuids::to_string(boost::uuids::random_generator()()));
    fs::create_directories(temp);
    // Runs on every way out, exceptions included, and after the returned bytes have been read. The
    // error_code overload keeps a failed removal from throwing out of a destructor.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{temp};
    // Placed beside the directory, not in it, because the search at the end takes the first
    // regular file it finds there as the still.
    const fs::path err_file = temp.parent_path() / (temp.filename().string() + ".stderr");
    struct ErrCleanup {
        fs::path file;
        ~ErrCleanup() {
            std::error_code ec;
            fs::remove(file, ec);
        }
    } err_cleanup{err_file};
    const std::string s = std::to_string(size);
    // The path is one argument of its own, so spaces or quotes in it need no escaping. The scale
    // fits the frame into a size x size square: with 640, a 1920x1080 video gives 640x360 and a
    // 1080x1920 one 360x640.
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                     video.string(), "-frames:v", "1", "-vf",
                                     "scale=" + s + ":" + s + ":force_original_aspect_ratio=decrease",
                                     (temp / "still.png").string()};
    ChildResult child;
    try {
        child = run_program(args, err_file);
    } catch (const std::system_error& e) {
        throw AppError::internal(fmt::format("Quick Look 启动失败: {}", e.code().message()));
    }
    if (child.timed_out)
        throw AppError::internal(fmt::format("Quick Look 缩略图失败: timed out after {} s", STILL_TIMEOUT.count()));
    // Covers death by signal as well as a non-zero exit code. If the error file cannot be read,
    // the message just ends without details.
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) {
        std::string err;
        try {
            err = storage::read_text_file(err_file);
        } catch (...) {
        }
        throw AppError::internal(fmt::format("Quick Look 缩略图失败: {}",
                                             storage::trim_white_space(storage::utf8_lossy(err))));
    }
    // A successful exit does not prove that a frame was written, so an empty directory is reported
    // as an error below.
    for (const auto& entry : fs::directory_iterator(temp)) {
        std::error_code ec;
        if (entry.is_regular_file(ec)) return storage::read_text_file(entry.path());
    }
    throw AppError::internal("Quick Look 未返回缩略图文件");
}

}  // namespace

asio::awaitable<fs::path> get_thumbnail_cache_dir(const AppState& state) {
    fs::path dir;
    {
        auto cfg = co_await state.config->read();
        dir = state.data_dir() / "temp" / "thumb_cache";
    }
    // Runs on every request; a directory that already exists is no error, so one deleted while the
    // server runs is made again.
    auto job = [dir] {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw AppError::from_io(ec);
    };
    co_await http::blocking(std::move(job));
    co_return dir;
}

// Describes the state of a file as path, size and modification time in whole seconds, so that a
// changed file gets a new cache key. A missing file throws here, before any decoding starts.
asio::awaitable<std::string> build_local_source_stamp(const fs::path& path) {
    auto job = [path] {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw AppError::from_io(std::error_code(errno, std::generic_category()));
        bool in_cache = false;
        for (const auto& part : path)
            if (part == ".reference-cache") in_cache = true;
        // For files below a .reference-cache folder the time is fixed at 0, so writing the same
        // file again with an equal size keeps its key. Times before 1970 also become 0.
        long long mtime = in_cache || st.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(st.st_mtim.tv_sec);
        return fmt::format("{}|{}|{}", path_text(path), static_cast<unsigned long long>(st.st_size), mtime);
    };
    co_return co_await http::blocking(std::move(job));
}

std::string build_thumbnail_cache_key(std::string_view identity, std::uint32_t width, std::uint32_t height,
                                      std::uint8_t quality) {
    // Part of every key: changing this literal makes all stored thumbnails unreachable, which is
    // needed whenever the same inputs should yield a different picture.
    std::string data = "v2|";
    data += identity;
    // Writes each side as four bytes, lowest first, whatever the host's byte order: 320 becomes 40
    // 01 00 00 in hex. With the quality byte this makes a tail of fixed length, so it cannot blur
    // into the identity.
    for (std::uint32_t v : {width, height})
        for (int i = 0; i < 4; ++i) data += static_cast<char>((v >> (8 * i)) & 0xFF);
    data += static_cast<char>(quality);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
    return hex;
}

// Fits the image into the box with its proportions kept and returns a JPEG. Problems with the
// source are reported as bad requests, a failure of the encoder as an internal error. It blocks,
// so coroutines go through build_thumbnail_bytes.
std::string encode_thumbnail_jpeg(std::string_view bytes, std::uint32_t width, std::uint32_t height,
                                  std::uint8_t quality) {
    ensure_vips();
    const Format format = sniff(bytes.substr(0, 64));
    if (format == Format::None) throw AppError::bad_request("不支持的图片格式: The image format could not be determined");
    vips::VImage image;
    int orientation = 1;
    try {
        // Opening reads the header and leaves the pixels for later, so the budget can be checked
        // before they are decoded. libvips does not copy the buffer, so bytes must outlive image.
        image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                              vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        if (vips_image_get_typeof(image.get_image(), VIPS_META_ORIENTATION)) orientation = image.get_int(VIPS_META_ORIENTATION);
    } catch (const vips::VError& e) {
        throw AppError::bad_request(fmt::format("不支持的图片格式: {}", storage::trim_white_space(e.what())));
    }
    // The factors are widened before multiplying: 30000x30000 with three bands is 2,700,000,000,
    // too much for a 32-bit int.
    const std::uint64_t need = static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) *
                               static_cast<std::uint64_t>(image.bands()) *
                               vips_format_sizeof(image.format());
    if (need > DECODE_BUDGET)
        throw AppError::bad_request(fmt::format("超出图片解码内存限制: Image requires {} bytes, limit is {}", need, DECODE_BUDGET));
    // EXIF orientations 5 to 8 include a quarter turn: a stored 4000x3000 image with orientation 6
    // is shown as 3000x4000, and the box applies to the shown size.
    const bool swap = orientation >= 5 && orientation <= 8;
    const double ow = swap ? image.height() : image.width();
    const double oh = swap ? image.width() : image.height();
    // The smaller ratio makes both sides fit: 4000x3000 in 320x320 gives 0.08 and thus 320x240.
    // Small sources are enlarged, so 100x50 becomes 320x160. The lower bound of 1 keeps very thin
    // images, such as 5000x2, from rounding to height 0.
    const double factor = std::min(width / ow, height / oh);
    const int nw = std::max(1, static_cast<int>(std::lround(ow * factor)));
    const int nh = std::max(1, static_cast<int>(std::lround(oh * factor)));
    try {
        if (format == Format::Jpeg) {
            // JPEG decodes at 1/2, 1/4 or 1/8 size nearly for free; keep at least the target size.
            int shrink = 1;
            // Tries the strongest reduction first. For a 320x240 target, 4000x3000 takes 8
            // (500x375), while 1000x750 only allows 2 (500x375), since 4 would leave 250x187.
            for (int s : {8, 4, 2})
                if (ow / s >= nw && oh / s >= nh) {
                    shrink = s;
                    break;
                }
            if (shrink > 1)
                image = vips::VImage::new_from_buffer(
                    bytes.data(), bytes.size(), "",
                    vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("shrink", shrink));
        }
        // Must come before the resize, because nw and nh are measured on the upright image.
        image = image.autorot();
        // Separate factors for the two axes hit nw x nh exactly, although rounding makes the
        // ratios differ slightly.
        if (image.width() != nw || image.height() != nh)
            image = image.resize(static_cast<double>(nw) / image.width(),
                                 vips::VImage::option()
                                     ->set("vscale", static_cast<double>(nh) / image.height())
                                     ->set("kernel", VIPS_KERNEL_LINEAR));
        // The colour conversion comes before the band cut and the cast: cutting a CMYK image to
        // three bands first would lose its black, and a bare cast clips 16-bit values instead of
        // scaling them. The cut then drops alpha, which JPEG cannot hold.
        if (image.interpretation() != VIPS_INTERPRETATION_sRGB) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
        if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
        // Forces the lazy pipeline to run here, so that damaged pixel data is reported as a bad
        // source and not as an encoding failure below.
        image = image.copy_memory();
    } catch (const vips::VError& e) {
        throw AppError::bad_request(fmt::format("不支持的图片格式: {}", storage::trim_white_space(e.what())));
    }
    try {
        void* out = nullptr;
        std::size_t size = 0;
        // libvips allocates the output buffer with GLib, so it is copied into a string and
        // released with g_free.
        image.write_to_buffer(".jpg", &out, &size, vips::VImage::option()->set("Q", static_cast<int>(quality))->set("strip", true));
        std::string jpeg(static_cast<const char*>(out), size);
        g_free(out);
        return jpeg;
    } catch (const vips::VError& e) {
        throw AppError::internal(fmt::format("缩略图编码失败: {}", storage::trim_white_space(e.what())));
    }
}

// Moves the bytes into the job, which keeps them alive while libvips reads them. Other standard
// exceptions are turned into AppError, the one type the thumbnail paths catch for their fallback.
asio::awaitable<std::string> build_thumbnail_bytes(std::string bytes, std::uint32_t width, std::uint32_t height,
                                                   std::uint8_t quality) {
    auto job = [bytes = std::move(bytes), width, height, quality] {
        try {
            return encode_thumbnail_jpeg(bytes, width, height, quality);
        } catch (const AppError&) {
            throw;
        } catch (const std::exception& e) {
            throw AppError::internal(fmt::format("缩略图任务失败: {}", e.what()));
        }
    };
    co_return co_await http::blocking(std::move(job));
}

// The still is made with the box's longer side, then fitted into the box itself: for 640x360, a
// 1080x1920 video gives a 360x640 still and a 203x360 JPEG.
asio::awaitable<std::string> build_system_video_thumbnail_bytes(const fs::path& video, std::uint32_t width,
                                                                std::uint32_t height, std::uint8_t quality) {
    auto job = [video, size = std::max(width, height)] { return generate_still(video, size); };
    std::string still = co_await http::blocking(std::move(job));
    co_return co_await build_thumbnail_bytes(std::move(still), width, height, quality);
}

HandlerResult view_thumbnail(http::Request& req) {
    auto query = req.query<ViewThumbnailQuery>();
    const auto& state = req.state<AppState>();
    const auto w = clamp_box(query.w, 320), h = clamp_box(query.h, 320);
    const auto q = clamp_quality(query.q);
    const std::string version = query.v.value_or("");
    auto request = parse_view_request(query.filename, query.subfolder, query.type, "output");
    fs::path cache_dir = co_await get_thumbnail_cache_dir(state);
    auto source = co_await resolve_view_source(state, request);
    if (source.kind == ViewSource::Kind::Local) {
        std::string stamp = co_await build_local_source_stamp(source.path);
        // The local, remote and system-video prefixes keep apart the keys of the three kinds,
        // which share one cache directory.
        auto key = build_thumbnail_cache_key(fmt::format("local|{}|{}|{}", stamp, request.filename, version), w, h, q);
        co_return co_await thumb_of_local(source.path, request.filename, cache_dir / (key + ".jpg"), w, h, q);
    }
    // A remote source has no size or time in its key, so for an unchanged URL only a different v
    // leads to a new download.
    auto key = build_thumbnail_cache_key(fmt::format("remote|{}|{}", source.url, version), w, h, q);
    co_return co_await thumb_of_remote(source.url, cache_dir / (key + ".jpg"), w, h, q);
}

namespace {
// Unlike the image path it has no fallback: when no still can be made, the error goes to the
// client and nothing is cached, so the next request tries again.
asio::awaitable<http::Response> system_video_thumb_of(const AppState& state, fs::path video, std::string identity,
                                                      std::uint32_t w, std::uint32_t h, std::uint8_t q) {
    std::string stamp = co_await build_local_source_stamp(video);
    auto key = build_thumbnail_cache_key(fmt::format("system-video|{}|{}", stamp, identity), w, h, q);
    fs::path cache_file = co_await get_thumbnail_cache_dir(state) / (key + ".jpg");
    if (auto hit = co_await cached(cache_file)) co_return jpeg_answer(std::move(*hit));
    std::string jpeg = co_await build_system_video_thumbnail_bytes(video, w, h, q);
    auto store = [cache_file, &jpeg] { store_cache(cache_file, jpeg, "view_system_video_thumbnail"); };
    co_await http::blocking(std::move(store));
    co_return jpeg_answer(std::move(jpeg));
}
}  // namespace

HandlerResult view_system_video_thumbnail(http::Request& req) {
    auto query = req.query<ViewThumbnailQuery>();
    const auto& state = req.state<AppState>();
    const auto w = clamp_box(query.w, 640), h = clamp_box(query.h, 360);
    const auto q = clamp_quality(query.q);
    auto request = parse_view_request(query.filename, query.subfolder, query.type, "output");
    auto source = co_await resolve_view_source(state, request);
    // The generator is given a path on disk, so a remote source is answered with not found before
    // any work is done.
    if (source.kind == ViewSource::Kind::Remote) {
        SPDLOG_DEBUG("[Velmor] view_system_video_thumbnail: refusing remote proxy source: {}",
                     http::client::redact_url(source.url));
        throw AppError::not_found("系统视频缩略图仅支持本地视频文件");
    }
    // The identity after the stamp: file name, type and version.
    std::string identity = fmt::format("{}|{}|{}", request.filename, request.type, query.v.value_or(""));
    co_return co_await system_video_thumb_of(state, source.path, std::move(identity), w, h, q);
}

}  // namespace velmor::server::routes::file
