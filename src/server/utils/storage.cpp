/*
 * Provides the UTF-8, path and file primitives of the backend, and on top of them the choice of
 * workspace folders and the numbering of output files. decode_utf8 drives validation, lossy
 * conversion and trimming, while path_components drives the path comparisons, names and parents
 * without touching the disk. A save goes through a temporary file that is written, synced, closed
 * and renamed in that order; ATOMIC_SAVE_COUNTER is shared by all saves to keep their temporary
 * names apart. The project and output folders come from a unified root first, then from their own
 * settings, then from the given base.
 */
#include "server/utils/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace velmor::server::utils::storage {

namespace {

struct Decoded {
    // U+FFFD when ok is false.
    char32_t cp;
    // At least 1 in each result, so loops that add it to their index always advance.
    std::size_t len;  // bytes consumed; for an invalid sequence its maximal valid-looking prefix
    bool ok;
};

// One UTF-8 sequence at `i`, replacing maximal invalid subparts the way U+FFFD substitution
// is usually done, so lossy conversion gives one replacement per broken sequence.
Decoded decode_utf8(std::string_view s, std::size_t i) {
    // Reads s[i] without a check: i must be less than s.size().
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1, true};
    std::size_t need;
    // Range of the next continuation byte. Some lead bytes narrow it for the first one; the loop
    // then widens it again.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    // C0 and C1 could only start overlong forms, so they fall through to the invalid case, as do
    // stray continuation bytes and F5 to FF.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        // E0 followed by less than A0 would be an overlong form; ED followed by more than 9F would
        // be a surrogate.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        // F0 followed by less than 90 would be overlong; F4 followed by more than 8F would exceed
        // U+10FFFF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        if (i + len >= s.size()) return {0xFFFD, len, false};
        auto c = static_cast<unsigned char>(s[i + len]);
        // The offending byte is not consumed. For E2 82 41 the length is 2, and 41 is then decoded
        // on its own as "A".
        if (c < lo || c > hi) return {0xFFFD, len, false};
        lo = 0x80;
        hi = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
        ++len;
    }
    return {cp, len, true};
}

// U+200B and U+FEFF are not counted, so trimming keeps them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Independent of the locale. Bytes of multi-byte characters stay as they are and lengths do not
// change, which get_next_counter needs when it cuts a lowered name by the prefix's length.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Call directly after the failed system call, before anything else can change errno.
[[noreturn]] void throw_errno() { throw std::system_error(errno, std::generic_category()); }

// Closes the descriptor and removes the temporary file unless the save got to its rename.
class TempFile {
public:
    // Takes ownership of the descriptor; copying is deleted because two owners would close and
    // unlink twice.
    TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    void close() {
        int fd = fd_;
        // Cleared before the result is checked, so that if this throws, the destructor does not
        // close the same number again but still removes the file.
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw_errno();
    }
    // Call only after a successful rename: from then on the temporary name no longer belongs to
    // this save.
    void renamed() { renamed_ = true; }

private:
    fs::path path_;
    int fd_;
    bool renamed_ = false;
};

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // write may take fewer bytes than asked. If 4 of 10 are taken, the next round offers the
        // remaining 6.
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        // No progress and no error would otherwise loop forever.
        if (n == 0)
            throw std::system_error(std::make_error_code(std::errc::io_error),
                                    "failed to write whole buffer");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Makes the rename itself durable. File systems that cannot sync a folder say EINVAL; the data
// is already synced there, so that is no failure.
void sync_folder(const fs::path& folder) {
    // An empty folder stands for the current directory, as when the saved path is a bare file
    // name.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno();
    int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL) throw std::system_error(err, std::generic_category());
}

// Ignores ASCII case and a trailing slash, so "/w/Projects/" matches "projects".
bool last_name_is(const fs::path& path, std::string_view name) {
    auto last = final_name(path);
    return last && iequals_ascii(*last, name);
}

// ".hidden" keeps its dot; "a.b.c" loses ".c".
std::string_view file_stem(std::string_view name) {
    // Without this test the last dot, at index 1, would cut ".." down to ".".
    if (name == "..") return name;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    // from_chars accepts no plus sign, so one is removed here: "+7" gives 7, while "++7" and "-7"
    // give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Catches overflow: 4294967296 consists of digits but does not fit, and gives nothing.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

bool is_char_boundary(std::string_view s, std::size_t n) {
    // Both ends of the text are boundaries; a position past the end is not.
    if (n == 0 || n >= s.size()) return n <= s.size();
    return (static_cast<unsigned char>(s[n]) & 0xC0) != 0x80;
}

}  // namespace

// ---- Text and path helpers -----------------------------------------------------------------

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Runs of ASCII, eight bytes at a time: most of a project file.
        while (i + 8 <= text.size()) {
            // Copied with memcpy because the text need not be aligned for a 64-bit read. Byte
            // order does not matter, as the mask tests the top bit of each byte alike.
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        // The fast loop can stop exactly at the end, where decode_utf8 must not read.
        if (i >= text.size()) break;
        auto d = decode_utf8(text, i);
        if (!d.ok) return false;
        i += d.len;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto d = decode_utf8(text, i);
        if (d.ok)
            out.append(text.substr(i, d.len));
        else
            out.append("\xEF\xBF\xBD");
        i += d.len;
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    // begin equal to the size means that no content has been seen yet.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto d = decode_utf8(text, i);
        if (!d.ok || !is_white_space(d.cp)) {
            if (begin == text.size()) begin = i;
            // Moves past each non-space character, so inner spaces stay. For "  a b " begin is 2
            // and end is 5, giving "a b". Invalid bytes count as content. The result points into
            // the caller's text.
            end = i + d.len;
        }
        i += d.len;
    }
    if (begin == text.size()) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

std::string_view trim_setting(std::string_view text) {
    // White space goes first, so quotes behind outer blanks are found; blanks inside the quotes
    // stay. Quotes need not be paired, and a value of nothing but quotes becomes empty, which
    // callers treat as not set.
    text = trim_white_space(text);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

// Splits by text alone, keeping ".." and dropping empty parts and later "." parts: "/a//b/./c/"
// gives a, b, c. For an absolute path the first part is the empty text before the slash.
PathComponents path_components(const fs::path& path) {
    PathComponents out;
    std::string_view s = path.native();
    out.absolute = !s.empty() && s.front() == '/';
    bool first = true;
    while (!s.empty()) {
        auto slash = s.find('/');
        auto part = s.substr(0, slash);
        // A leading "." of a relative path is meaningful ("./x" is not "x" for a search path).
        if (!part.empty() && (part != "." || (first && !out.absolute)))
            out.parts.emplace_back(part);
        first = false;
        if (slash == std::string_view::npos) break;
        s.remove_prefix(slash + 1);
    }
    return out;
}

// Compares text, not files: "/a/b/" equals "/a//b", but a link and its target differ.
bool same_path(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

std::optional<std::string> final_name(const fs::path& path) {
    auto c = path_components(path);
    // "/", "." and paths ending in ".." name no entry. "a/." gives "a", since the later dot was
    // already dropped.
    if (c.parts.empty() || c.parts.back() == ".." || c.parts.back() == ".") return std::nullopt;
    return c.parts.back();
}

std::optional<fs::path> parent_of(const fs::path& path) {
    auto c = path_components(path);
    // "/" and a single relative name have no parent, while "/a" gives "/" and "a/b" gives "a".
    // Callers must handle the empty result.
    if (c.parts.empty() || (!c.absolute && c.parts.size() == 1)) return std::nullopt;
    std::string out = c.absolute ? "/" : "";
    for (std::size_t i = 0; i + 1 < c.parts.size(); ++i) {
        if (i > 0) out += '/';
        out += c.parts[i];
    }
    return fs::path(out);
}

// ---- Atomic save ---------------------------------------------------------------------------

void save_text_atomic(const fs::path& path, std::string_view text) {
    auto parent = parent_of(path);
    if (parent) {
        std::error_code ec;
        fs::create_directories(*parent, ec);
        if (ec) throw std::system_error(ec);
    }
    auto name = final_name(path);
    // A name that is missing or not valid UTF-8 is replaced, so the temporary name is always valid
    // UTF-8.
    std::string base = name && is_valid_utf8(*name) ? *name : std::string("atomic-text");
    auto counter = ATOMIC_SAVE_COUNTER.fetch_add(1);
    // For "plan.json" this gives a name like ".plan.json.4242.7.tmp". The process id separates
    // processes and the counter separates saves within one.
    auto temp_name = fmt::format(".{}.{}.{}.tmp", base, ::getpid(), counter);
    // Placed beside the target because rename cannot move a file across file systems.
    fs::path temp = parent ? *parent / temp_name : fs::path(temp_name);

    // The mode is narrowed by the process's umask, and the saved file keeps it, since the rename
    // puts this new file in the target's place.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw_errno();
    TempFile file(temp, fd);
    write_all(file.fd(), text);
    // Must come before the rename; otherwise a crash could leave the final name on data that never
    // reached the disk.
    if (::fsync(file.fd()) != 0) throw_errno();
    // Closing first lets an error reported by close stop the save while the old file is still in
    // place.
    file.close();
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno();
    file.renamed();
    // If this throws, the new content is already under the final name.
    sync_folder(parent ? *parent : fs::path());
}

std::string read_text_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno();
    std::string out;
    struct stat st {};
    // The size is only a hint for the reservation; the read loop runs to the end of the file,
    // whatever fstat said.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close can change it.
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// ---- Workspace folders ---------------------------------------------------------------------

std::optional<fs::path> infer_workspace_root_from_legacy(const state::Config& config) {
    auto p = trim_setting(config.project_dir);
    auto o = trim_setting(config.output_dir);
    if (p.empty() && o.empty()) return std::nullopt;
    fs::path pp(p), op(o);
    // Tested before the name rules: when both settings are "/w/output", the root is "/w/output"
    // itself, not "/w".
    if (!p.empty() && !o.empty() && same_path(pp, op)) return pp;
    // "/w/projects" gives "/w". A bare "projects" has no parent, so no root is found and
    // get_projects_dir falls back to the setting itself.
    if (!p.empty() && last_name_is(pp, "projects")) return parent_of(pp);
    if (!o.empty() && last_name_is(op, "output")) return parent_of(op);
    // With two unrelated folders the project setting wins.
    if (!p.empty()) return pp;
    return op;
}

std::optional<fs::path> get_unified_workspace_root(const state::Config& config) {
    auto w = trim_setting(config.workspace_dir);
    // An explicit workspace setting hides the project and output settings completely.
    if (!w.empty()) return fs::path(w);
    return infer_workspace_root_from_legacy(config);
}

fs::path get_projects_dir(const state::Config& config, const fs::path& base) {
    if (auto root = get_unified_workspace_root(config)) return *root / "projects";
    if (!config.project_dir.empty()) return fs::path(config.project_dir);
    return base / "projects";
}

fs::path get_app_output_dir(const state::Config& config, const fs::path& base) {
    if (auto root = get_unified_workspace_root(config)) return *root / "output";
    if (!config.output_dir.empty()) return fs::path(config.output_dir);
    return base / "output";
}

std::optional<fs::path> get_comfy_output_dir(const state::Config& config) {
    if (config.comfyui_dir.empty()) return std::nullopt;
    return fs::path(config.comfyui_dir) / "output";
}

fs::path get_project_dir(const state::Config& config, const fs::path& base,
                         std::string_view folder_name) {
    // folder_name must be relative: operator/ lets an absolute right side replace the left.
    return get_projects_dir(config, base) / folder_name;
}

fs::path get_episodes_dir(const state::Config& config, const fs::path& base,
                          std::string_view folder_name) {
    return get_project_dir(config, base, folder_name) / "episodes";
}

bool normalize_workspace_config(state::Config& config) {
    // The full copy is what lets the function report whether anything changed.
    const state::Config before = config;
    auto root = get_unified_workspace_root(config);
    std::string text = root ? utf8_lossy(root->native()) : std::string();
    // The three settings receive the root, not the subfolders. With only project_dir set to
    // "/w/projects", all become "/w" and get_projects_dir still gives "/w/projects"; a second run
    // changes nothing and returns false. Without a root all three become empty.
    config.workspace_dir = text;
    config.project_dir = text;
    config.output_dir = text;
    return !(config == before);
}

// ---- Output counters -----------------------------------------------------------------------

std::string get_next_counter(const fs::path& folder, std::string_view prefix) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that is missing or cannot be opened starts the numbering at one.
    if (ec) return "00001";
    const std::string lowered_prefix = ascii_lowered(prefix);
    std::uint64_t max = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error during the scan ends it, and the highest number found so far is used.
        if (ec) break;
        std::string name = ascii_lowered(utf8_lossy(it->path().filename().native()));
        if (!std::string_view(name).starts_with(lowered_prefix)) continue;
        std::string_view stem = file_stem(name);
        // The stem can be shorter than the prefix when the prefix contains a dot: for prefix and
        // name "a.b" the stem is "a". The boundary test avoids cutting inside a character.
        if (stem.size() < prefix.size() || !is_char_boundary(stem, prefix.size())) continue;
        auto rest = stem.substr(prefix.size());
        // With prefix "Shot_", "shot_00007_.png" leaves "00007_", then "00007", so the next number
        // is "00008".
        auto part = rest.substr(0, rest.find('_'));
        // Prefix "shot" with "shot_00007.png" leaves nothing before the underscore, so that file
        // is not counted.
        if (part.empty()) continue;
        // Parts that are not a 32-bit number are ignored. The result is padded to at least five
        // digits, so 99999 is followed by "100000".
        if (auto n = parse_u32(part)) max = std::max<std::uint64_t>(max, *n);
    }
    // 64-bit so that an entry numbered 4294967295 still gives the next number, not zero.
    return fmt::format("{:05}", max + 1);
}

}  // namespace velmor::server::utils::storage
