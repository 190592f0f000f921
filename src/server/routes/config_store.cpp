/*
 * Completes the ComfyUI settings of a configuration and copies storage folders to a new place. The
 * repair settles the ComfyUI folder first, because the start script is then looked for inside it:
 * fixed names come first, then a ranked listing. The copying functions first work out how the two
 * folders relate, and only separate ones are walked. File-system calls report through error codes;
 * the repair turns those into "not found", while the copying functions throw them as
 * std::system_error.
 */
#include "server/routes/config_store.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/utils/storage.hpp"

namespace velmor::server::routes::config {

namespace storage = utils::storage;

namespace {

constexpr std::string_view DEFAULT_COMFYUI_URL = "http://127.0.0.1:8188";

// Order is preference: the first name that exists wins. The fallback listing does not accept .py,
// so main.py can be chosen only from here.
constexpr std::array<std::string_view, 6> SCRIPT_CANDIDATES = {
    "4.1-Velmor-studio.bat", "run_nvidia_gpu.bat", "run_cpu.bat", "run.bat", "launch.bat", "main.py"};

// Changes A to Z only, so the bytes of non-ASCII UTF-8 names pass through untouched whatever the
// locale.
std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A path that cannot be examined, for instance because a parent folder denies access, counts as
// absent instead of throwing.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// An unset variable, one that is not valid UTF-8 and one holding only white space all count as not
// given.
std::optional<fs::path> env_folder(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw || !storage::is_valid_utf8(raw)) return std::nullopt;
    auto trimmed = storage::trim_white_space(raw);
    if (trimmed.empty()) return std::nullopt;
    return fs::path(trimmed);
}

// The configured folder goes first, then COMFYUI_DIR, then COMFYUI_PATH. A candidate that does not
// exist is passed over, so a stale setting gives way to the environment.
std::optional<fs::path> find_comfy_dir(const state::Config& config) {
    std::vector<fs::path> candidates;
    if (auto dir = storage::trim_white_space(config.comfyui_dir); !dir.empty()) candidates.emplace_back(dir);
    if (auto dir = env_folder("COMFYUI_DIR")) candidates.push_back(*dir);
    if (auto dir = env_folder("COMFYUI_PATH")) candidates.push_back(*dir);
    for (auto& dir : candidates)
        if (path_exists(dir)) return dir;
    return std::nullopt;
}

// The extension the way script detection sees it: ".sh" alone is a hidden name, not an extension.
std::optional<std::string_view> extension_of(std::string_view name) {
    // The result is a view into name, so the caller's string must outlive it. "run.sh" gives "sh",
    // and "run." gives an empty extension, which is not the same as none.
    if (name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Log form of a path: in double quotes, with quotes and backslashes escaped.
std::string quoted(const fs::path& p) {
    std::string out = "\"";
    for (char c : storage::utf8_lossy(p.native())) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

[[noreturn]] void fail(const std::error_code& ec) { throw std::system_error(ec); }

enum class Relation { Separate, Same, Nested };

// Compares whole components, so /data/out is within /data but /data2 is not. Equal paths are not
// within one another, because inner must have more parts.
bool within(const fs::path& inner, const fs::path& outer) {
    auto i = storage::path_components(inner);
    auto o = storage::path_components(outer);
    return i.absolute == o.absolute && i.parts.size() > o.parts.size() &&
           std::equal(o.parts.begin(), o.parts.end(), i.parts.begin());
}

// Judges the pair twice: as written, made absolute and normalised, and again with links resolved.
// If /b is a link to /a, the first form says separate and the second says same. Nesting found in
// either form outranks sameness.
Relation relation_of(const fs::path& a, const fs::path& b) {
    auto lexical = [](const fs::path& p) {
        std::error_code ec;
        auto abs = fs::absolute(p, ec);
        return (ec ? p : abs).lexically_normal();
    };
    std::vector<std::pair<fs::path, fs::path>> forms{{lexical(a), lexical(b)}};
    std::error_code ea, eb;
    // The weak variant accepts a destination whose last parts do not exist yet. If either path
    // cannot be resolved, the written form alone decides.
    auto ca = fs::weakly_canonical(a, ea);
    auto cb = fs::weakly_canonical(b, eb);
    if (!ea && !eb) forms.emplace_back(ca, cb);
    bool same = false;
    for (auto& [x, y] : forms) {
        if (within(x, y) || within(y, x)) return Relation::Nested;
        same = same || storage::same_path(x, y);
    }
    return same ? Relation::Same : Relation::Separate;
}

[[noreturn]] void refuse_nested(const fs::path& a, const fs::path& b) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            fmt::format("{} and {} lie inside one another", quoted(a), quoted(b)));
}

// A link is recreated with the same target, never followed, so a migration copies no more than
// the folder holds and cannot be led into copying a tree outside it.
void copy_link(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    auto target = fs::read_symlink(source, ec);
    if (ec) fail(ec);
    fs::create_symlink(target, destination, ec);
    if (ec) fail(ec);
}

// Merges source into destination, folder by folder, and stops at the first error with the earlier
// copies left in place. It does not check for nesting, so a caller has to rule that out first;
// otherwise the walk could run into its own output.
void copy_tree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) fail(ec);
    fs::directory_iterator it(source, ec);
    if (ec) fail(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) fail(ec);
        // The entry's own type, not that of a link's target, so a link to a folder is not
        // descended into.
        auto type = it->symlink_status(ec).type();
        if (ec) fail(ec);
        auto target = destination / it->path().filename();
        if (type == fs::file_type::directory) {
            copy_tree(it->path(), target);
            continue;
        }
        // Never write through a link already at the destination; replace it instead.
        auto existing = fs::symlink_status(target, ec).type();
        // A link can only be created under a free name, so a file in its way is removed first. A
        // real folder is left alone, and creating the link then fails with an error.
        if (existing == fs::file_type::symlink ||
            (type == fs::file_type::symlink && existing != fs::file_type::not_found &&
             existing != fs::file_type::directory)) {
            fs::remove(target, ec);
            if (ec) fail(ec);
        }
        if (type == fs::file_type::symlink) {
            copy_link(it->path(), target);
        } else {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
            if (ec) fail(ec);
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // body can see the error. Without this check a half-read folder would pass for a complete
    // copy.
    if (ec) fail(ec);
}

}  // namespace

int calculate_script_priority(std::string_view file_name) {
    auto name = ascii_lowered(file_name);
    // Tested first, so "run_velmor.bat" ranks 0 and not 1. The words match anywhere in the name:
    // "prune.sh" contains "run" and ranks 1.
    if (name.find("velmor") != std::string::npos) return 0;
    for (std::string_view word : {"run", "start", "launch"})
        if (name.find(word) != std::string::npos) return 1;
    return 2;
}

std::optional<fs::path> find_fallback_script(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    struct Script {
        int priority;
        std::string key;
        fs::path path;
    };
    std::vector<Script> scripts;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that breaks off part way still offers the scripts collected so far.
        if (ec) break;
        const std::string name = it->path().filename().native();
        auto ext = extension_of(name);
        if (!ext) continue;
        auto lowered = ascii_lowered(*ext);
        if (lowered != "bat" && lowered != "cmd" && lowered != "ps1" && lowered != "sh") continue;
        scripts.push_back({calculate_script_priority(name), ascii_lowered(storage::utf8_lossy(name)), it->path()});
    }
    // Priority first, then the lowercased name: "velmor.sh" (0) comes before "launch.cmd" (1),
    // which comes before "a.bat" (2).
    std::stable_sort(scripts.begin(), scripts.end(), [](const Script& a, const Script& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.key < b.key;
    });
    if (scripts.empty()) return std::nullopt;
    return scripts.front().path;
}

bool repair_comfy_config(state::Config& config) {
    bool changed = false;
    if (storage::trim_white_space(config.comfyui_url).empty()) {
        config.comfyui_url = DEFAULT_COMFYUI_URL;
        changed = true;
    }
    auto found = find_comfy_dir(config);
    // Without an existing folder there is nowhere to look for a script, so both the folder and
    // script settings stay as they were.
    if (!found) return changed;
    auto found_text = storage::utf8_lossy(found->native());
    // Compared with the trimmed setting, so surrounding blanks alone do not count as a change.
    if (found_text != storage::trim_white_space(config.comfyui_dir)) {
        config.comfyui_dir = found_text;
        changed = true;
    }

    auto dir = storage::trim_white_space(config.comfyui_dir);
    auto script = storage::trim_white_space(config.startup_script);
    // A configured script that exists is kept. A relative one is looked up in the ComfyUI folder,
    // an absolute one as it stands.
    if (!dir.empty() && !script.empty()) {
        fs::path script_path(script);
        if (!script_path.is_absolute()) script_path = fs::path(dir) / script_path;
        if (path_exists(script_path)) return changed;
    }

    std::optional<fs::path> winner;
    for (auto candidate : SCRIPT_CANDIDATES) {
        if (path_exists(*found / candidate)) {
            winner = *found / candidate;
            break;
        }
    }
    if (!winner) winner = find_fallback_script(*found);
    if (!winner) return changed;
    // Only the file name is stored, which the relative lookup above resolves against comfyui_dir
    // on the next run.
    config.startup_script = storage::utf8_lossy(winner->filename().native());
    return true;
}

void copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    // Unlike the migration, which quietly accepts the same folder twice, this refuses it as well
    // as nested ones.
    if (relation_of(source, destination) != Relation::Separate) refuse_nested(source, destination);
    copy_tree(source, destination);
}

void migrate_storage_dir_contents(const fs::path& old_dir, const fs::path& new_dir,
                                  std::string_view label) {
    if (!path_exists(old_dir)) return;
    // Settles the plain case by comparing the paths alone, before relation_of has to consult the
    // disk.
    if (storage::same_path(old_dir, new_dir)) return;
    switch (relation_of(old_dir, new_dir)) {
        case Relation::Same: return;  // another spelling of, or a link to, the same folder
        case Relation::Nested: refuse_nested(old_dir, new_dir);
        case Relation::Separate: break;
    }
    std::error_code ec;
    if (!path_exists(new_dir)) {
        fs::create_directories(new_dir, ec);
        if (ec) fail(ec);
    }
    SPDLOG_INFO("[Velmor] Migrating {} from {} to {}", label, quoted(old_dir), quoted(new_dir));

    fs::directory_iterator it(old_dir, ec);
    if (ec) fail(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) fail(ec);
        auto own_type = it->symlink_status(ec).type();
        if (ec) fail(ec);
        auto target = new_dir / it->path().filename();
        // Anything already there, even a dangling link, is kept: the top level is never overwritten.
        bool target_exists = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
        // A link to a folder counts as a folder here, but this only chooses the wording of the log
        // message; the copy below goes by own_type.
        bool is_folder = own_type == fs::file_type::directory ||
                         (own_type == fs::file_type::symlink && fs::is_directory(it->path(), ec));
        if (target_exists) {
            if (is_folder)
                SPDLOG_INFO("[Velmor] Skipping existing directory: {}", quoted(target));
            else
                SPDLOG_INFO("[Velmor] Skipping existing file: {}", quoted(target));
            continue;
        }
        if (own_type == fs::file_type::symlink) {
            copy_link(it->path(), target);
        } else if (own_type == fs::file_type::directory) {
            copy_tree(it->path(), target);
        } else {
            // With no overwrite option, a file that another writer created since the check above
            // makes the copy fail instead of being replaced.
            fs::copy_file(it->path(), target, fs::copy_options::none, ec);
            if (ec) fail(ec);
        }
    }
    // Catches a failed last increment, which ends the loop without entering its body.
    if (ec) fail(ec);
}

}  // namespace velmor::server::routes::config
