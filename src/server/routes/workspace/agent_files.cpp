/*
 * Saves, lists and loads agent notes as plain files in one flat folder, with three HTTP handlers
 * on top of blocking file functions. A save builds a name from the clock and a slug, creates the
 * file, then reads it back through the same summary builder that listing and loading use, so all
 * three replies derive their fields alike. Loading checks the id and turns links away before it
 * touches the text, and the summary builder repeats both checks. The handlers resolve the
 * workspace root and the scaffold first, then run the file work on the blocking pool.
 */
#include "server/routes/workspace/agent_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <spdlog/spdlog.h>

#include "http/blocking.hpp"
#include "server/logger.hpp"
#include "server/routes/workspace/io_error.hpp"
#include "server/routes/workspace/route_support.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::workspace {

namespace storage = utils::storage;

namespace {

constexpr std::size_t SLUG_MAX_CHARS = 48;
constexpr std::size_t PREVIEW_MAX_CHARS = 220;
constexpr std::size_t PREVIEW_MAX_LINES = 3;
// Suffixes tried after a name clash before the save gives up.
constexpr int MAX_NAME_SUFFIX = 1000;

std::string_view trim(std::string_view s) { return storage::trim_white_space(s); }

// Lines split at "\n" with a "\r" before it dropped; a trailing empty piece is no line.
std::vector<std::string_view> content_lines(std::string_view content) {
    // The views point into `content`, so that text must outlive the result. "a\r\n\nb\n" gives
    // "a", "" and "b"; a "\r" at the end of a last line without "\n" stays.
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        auto nl = content.find('\n');
        // With no newline left, `nl` is npos and substr takes the whole rest, so the last line
        // needs no case of its own.
        auto line = content.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        content.remove_prefix(nl + 1);
    }
    return lines;
}

std::string_view strip_heading_marks(std::string_view s) {
    while (!s.empty() && s.front() == '#') s.remove_prefix(1);
    return s;
}

// The first `n` code points of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A byte of the form 10xxxxxx continues a code point, so only lead bytes count and the cut
        // falls just before one. With n = 2, "aéb" counts 'a' and the first byte of 'é', then
        // stops at 'b' and returns three bytes.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return std::string(s.substr(0, i));
            ++count;
        }
    }
    return std::string(s);
}

std::string utc_minute_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the caller's buffer; gmtime would share one static buffer between threads.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

std::string untitled_note_title() { return "Agent Note " + utc_minute_text(); }

std::chrono::system_clock::time_point stat_mtime(const struct stat& st) {
    // The sum is formed in nanoseconds; the cast then fits it to the clock's own tick, which may
    // be coarser.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string read_utf8_file(const fs::path& path) {
    auto text = storage::read_text_file(path);
    // Code-point cuts and JSON replies need valid UTF-8, so other bytes end the read here: a
    // listing skips the file with a warning, a load passes the error on.
    if (!storage::is_valid_utf8(text)) throw IoError(INVALID_DATA, "stream did not contain valid UTF-8");
    return text;
}

fs::path agent_files_dir(const fs::path& root) { return root / AGENT_FILES_DIR; }

// Creates `path` only when nothing is there; false when the name is taken.
bool write_new_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the existence test and the creation one step, so of two saves racing for a name
    // just one gets it. A name held by a symbolic link counts as taken too, even when the link
    // dangles.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    }
    std::size_t done = 0;
    // write may take fewer bytes than offered, so `done` keeps the offset: if 4 of 10 bytes go
    // out, the next call offers the other 6.
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the cause of the failed write is kept first.
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a delayed write error only at close, so its result counts as part
    // of the write.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    return true;
}

}  // namespace

std::optional<AgentWorkspaceFileFormat> agent_file_format_from_extension(std::string_view extension) {
    std::string e(trim(extension));
    for (auto& c : e) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (e == "md") return AgentWorkspaceFileFormat::Markdown;
    if (e == "txt") return AgentWorkspaceFileFormat::Text;
    return std::nullopt;
}

std::string_view agent_file_extension(AgentWorkspaceFileFormat format) {
    return format == AgentWorkspaceFileFormat::Markdown ? "md" : "txt";
}

bool validate_agent_file_id(std::string_view id) {
    auto t = trim(id);
    if (t.empty() || !storage::is_valid_utf8(t)) return false;
    // A separator or ".." could steer the path joined from this id to another folder.
    if (t.find_first_of("/\\") != std::string_view::npos || t.find("..") != std::string_view::npos) return false;
    // The control-character test takes the untrimmed id, so one at either end is refused instead
    // of being trimmed away first.
    if (has_control_character(id) || t == ".") return false;
    auto dot = t.rfind('.');
    // The last dot decides and must not be the first character: "a.b.MD" passes, ".md" and "notes"
    // do not.
    if (dot == std::string_view::npos || dot == 0) return false;
    return agent_file_format_from_extension(t.substr(dot + 1)).has_value();
}

// Maps ASCII characters other than letters, digits, '-' and '_' to '_', strips '_' from both ends,
// then cuts. "(Plan: v1)" becomes "_Plan__v1_" and then "Plan__v1"; "?!" ends up empty, and the
// save puts a fixed slug in its place.
std::string sanitize_agent_file_slug(std::string_view title) {
    std::string mapped;
    for (char ch : trim(title)) {
        // Where char is signed, bytes of non-ASCII characters are negative and would fail the 0x80
        // test without this cast.
        auto c = static_cast<unsigned char>(ch);
        bool keep = c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '_';
        mapped.push_back(keep ? ch : '_');
    }
    std::string_view s = mapped;
    while (!s.empty() && s.front() == '_') s.remove_prefix(1);
    while (!s.empty() && s.back() == '_') s.remove_suffix(1);
    return first_chars(s, SLUG_MAX_CHARS);
}

// The scan goes on past the first text line because a later heading still wins: "intro\n##\n#
// Plan" gives "Plan", the bare "##" being passed over.
std::optional<std::string> extract_agent_file_title(std::string_view content) {
    std::optional<std::string> fallback;
    for (auto raw : content_lines(content)) {
        auto line = trim(raw);
        if (line.empty()) continue;
        // Set before the heading test and with its marks left on, so content of nothing but "##"
        // has the title "##".
        if (!fallback) fallback = std::string(line);
        if (line.front() == '#') {
            auto heading = trim(strip_heading_marks(line));
            if (!heading.empty()) return std::string(heading);
        }
    }
    return fallback;
}

// Heading marks go before the comparison, so the title's own heading drops out, as does a later
// line with the same text. "# Plan\nBuy milk\n## Later\nCall" with the title "Plan" gives "Buy
// milk Later Call".
std::string extract_agent_file_preview(std::string_view content, std::string_view title) {
    auto t = trim(title);
    std::vector<std::string> collected;
    for (auto raw : content_lines(content)) {
        if (collected.size() == PREVIEW_MAX_LINES) break;
        auto line = trim(strip_heading_marks(trim(raw)));
        if (line.empty()) continue;
        std::string text(line);
        std::replace(text.begin(), text.end(), '\t', ' ');
        if (text != t) collected.push_back(std::move(text));
    }
    std::string joined;
    for (const auto& l : collected) {
        if (!joined.empty()) joined += ' ';
        joined += l;
    }
    if (joined.empty()) return std::string(t);
    return first_chars(joined, PREVIEW_MAX_CHARS);
}

// Reads back the time that a save put in front of the name: "1234-plan.md" gives 1234. No dash,
// nothing before it or a non-digit there gives none, and the summary then uses the modification
// time.
std::optional<std::int64_t> updated_at_from_agent_file_name(std::string_view file_name) {
    auto dash = file_name.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    auto digits = file_name.substr(0, dash);
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Tests before multiplying, as signed overflow is undefined. At 922337203685477580 a next
        // digit 7 still fits and gives the largest int64; with 8 the limit drops by one and the
        // number is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

std::int64_t system_time_to_millis(std::chrono::system_clock::time_point time) {
    if (time < std::chrono::system_clock::time_point{}) return support::now_millis();
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::optional<AgentWorkspaceFileSummary> build_agent_workspace_file_summary_from_path(const fs::path& path) {
    auto name = path.filename().string();
    if (name.empty() || !validate_agent_file_id(name)) return std::nullopt;
    auto ext = path.extension().string();
    // extension() keeps the dot, which the format lookup does not accept, so "plan.md" passes
    // through ".md" to "md".
    auto format = ext.size() > 1 ? agent_file_format_from_extension(std::string_view(ext).substr(1)) : std::nullopt;
    if (!format) return std::nullopt;

    struct stat link {};
    // lstat examines the entry itself; stat would report on a link's target and hide the link.
    if (::lstat(path.c_str(), &link) != 0) throw std::system_error(errno, std::generic_category(), path.string());
    // A link could lead out of the folder; only files that live here are agent files.
    if (S_ISLNK(link.st_mode)) return std::nullopt;

    auto content = read_utf8_file(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());

    AgentWorkspaceFileSummary summary;
    summary.id = name;
    summary.file_name = name;
    summary.format = *format;
    // The title comes from the text, not from the file name, so a title sent with a save shapes
    // only the slug.
    summary.title = extract_agent_file_title(content).value_or(untitled_note_title());
    summary.preview = extract_agent_file_preview(content, summary.title);
    // A number in the name wins over the modification time, so editing a saved note in place does
    // not move it in the list.
    summary.updated_at = updated_at_from_agent_file_name(name).value_or(system_time_to_millis(stat_mtime(st)));
    summary.size_bytes = static_cast<std::uint64_t>(st.st_size);
    return summary;
}

std::vector<AgentWorkspaceFileSummary> list_agent_workspace_files_from_root(const fs::path& root) {
    const auto dir = agent_files_dir(root);
    std::error_code ec;
    // A folder that does not exist yet, or cannot be examined, lists as empty.
    if (auto st = fs::status(dir, ec); ec || !fs::exists(st)) return {};
    fs::directory_iterator it(dir, ec);
    if (ec) throw fs::filesystem_error("cannot list agent files", dir, ec);
    std::vector<AgentWorkspaceFileSummary> files;
    // On failure increment sets `ec` and turns the iterator into the end, so the loop just stops;
    // the check after it tells an error from a complete listing.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        std::error_code type_ec;
        // is_regular_file follows links, so a link to a regular file needs the second test to be
        // left out.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        try {
            if (auto summary = build_agent_workspace_file_summary_from_path(it->path())) files.push_back(std::move(*summary));
        } catch (const std::exception& e) {
            // One unreadable note must not hide all the others.
            SPDLOG_WARN("{}", logger::with_fields("[Workspace] skipped an unreadable agent file",
                                                  {{"path", it->path().string()}, {"error", e.what()}}));
        }
    }
    if (ec) throw fs::filesystem_error("cannot list agent files", dir, ec);
    // Directory order is unspecified; the name as second key keeps notes with equal time stamps in
    // a fixed order.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.file_name < b.file_name;
    });
    return files;
}

std::optional<AgentWorkspaceFileDetail> load_agent_workspace_file_detail_from_root(const fs::path& root,
                                                                                  std::string_view id) {
    if (!validate_agent_file_id(id)) return std::nullopt;
    const auto path = agent_files_dir(root) / std::string(id);
    struct stat link {};
    // This must come before the read, which would follow a link. A missing file ends here as none
    // and so becomes "not found" in the route.
    if (::lstat(path.c_str(), &link) != 0 || S_ISLNK(link.st_mode)) return std::nullopt;
    auto content = read_utf8_file(path);
    auto summary = build_agent_workspace_file_summary_from_path(path);
    if (!summary) return std::nullopt;
    // The values are matched by position to the struct's fields; swapping two strings, such as
    // title and preview, would still compile.
    return AgentWorkspaceFileDetail{summary->id,         summary->file_name, summary->format,    summary->title,
                                    summary->preview,    summary->size_bytes, summary->updated_at, std::move(content)};
}

AgentWorkspaceFileSummary save_agent_workspace_file_to_root(const fs::path& root,
                                                            const SaveAgentWorkspaceFileRequest& request) {
    if (trim(request.content).empty()) throw IoError(INVALID_INPUT, "agent file content cannot be empty");
    const auto dir = agent_files_dir(root);
    fs::create_directories(dir);
    // Read once, so the names tried below share one stem and differ only in their suffix.
    const auto ms = support::now_millis();

    std::string title(trim(request.title));
    if (title.empty()) title = extract_agent_file_title(trim(request.content)).value_or(untitled_note_title());
    auto slug = sanitize_agent_file_slug(title);
    if (slug.empty()) slug = "agent_note";
    // The number must stay first and be followed by "-", since updated_at_from_agent_file_name
    // parses up to the first dash; dashes in the slug do no harm.
    const auto stem = std::to_string(ms) + "-" + slug;
    const auto ext = std::string(".") + std::string(agent_file_extension(request.format));

    // The first try has no suffix: "5-plan.md", then "5-plan-2.md", up to "5-plan-1000.md".
    for (int n = 1; n <= MAX_NAME_SUFFIX; ++n) {
        auto path = dir / (n == 1 ? stem + ext : stem + "-" + std::to_string(n) + ext);
        // False means only that the name is taken; other failures throw and end the search.
        if (!write_new_file(path, request.content)) continue;
        auto summary = build_agent_workspace_file_summary_from_path(path);
        if (!summary) throw IoError(INVALID_DATA, "读取已保存的智能体文档失败");
        return *summary;
    }
    throw IoError(std::errc::file_exists, "no free file name for the agent file");
}

asio::awaitable<http::Response> list_agent_workspace_files(http::Request& req) {
    auto root = co_await support::request_workspace_root(req);
    if (!root) throw AppError::bad_request(support::NO_UNIFIED_WORKSPACE);
    co_await support::ensure_scaffold(*root);
    auto job = [dir = *root] { return list_agent_workspace_files_from_root(dir); };
    auto files = co_await http::blocking(std::move(job));
    AgentWorkspaceFileListResponse response{true, std::move(files)};
    co_return http::json_response(response);
}

asio::awaitable<http::Response> save_agent_workspace_file_route(http::Request& req) {
    auto request = req.json<SaveAgentWorkspaceFileRequest>();
    auto root = co_await support::request_workspace_root(req);
    if (!root) throw AppError::bad_request(support::NO_UNIFIED_WORKSPACE);
    // Tested before the scaffold, so a blank note is refused without creating any folders.
    if (trim(request.content).empty()) throw AppError::bad_request("智能体文档内容不能为空。");
    co_await support::ensure_scaffold(*root);
    // `request` is captured by reference and lives in this coroutine's frame, so the job has to be
    // awaited before the coroutine ends.
    auto job = [&request, dir = *root] { return save_agent_workspace_file_to_root(dir, request); };
    std::optional<AgentWorkspaceFileSummary> saved;
    try {
        saved = co_await http::blocking(std::move(job));
    } catch (const IoError& e) {
        // Only invalid input becomes a bad request; other I/O errors travel on unchanged.
        if (e.is_invalid_input()) throw AppError::bad_request(e.what());
        throw;
    }
    AgentWorkspaceFileSaveResponse response{true, std::move(*saved)};
    co_return http::json_response(response);
}

asio::awaitable<http::Response> get_agent_workspace_file(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto root = co_await support::request_workspace_root(req);
    if (!root) throw AppError::bad_request(support::NO_UNIFIED_WORKSPACE);
    if (!validate_agent_file_id(id)) throw AppError::bad_request("智能体文档 ID 无效。");
    co_await support::ensure_scaffold(*root);
    // `id` is held by reference as well, and is needed again for the error text below.
    auto job = [&id, dir = *root] { return load_agent_workspace_file_detail_from_root(dir, id); };
    auto detail = co_await http::blocking(std::move(job));
    // An absent file or a link ends here; a file that exists but cannot be read throws out of the
    // job instead.
    if (!detail) throw AppError::not_found("未找到智能体文档：" + id);
    AgentWorkspaceFileDetailResponse response{true, std::move(*detail)};
    co_return http::json_response(response);
}

}  // namespace velmor::server::routes::workspace
