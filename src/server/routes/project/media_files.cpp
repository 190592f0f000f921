/*
 * Finds, maps and cleans up the output-folder files that a project's JSON names. visit_fields is
 * the one walker: it turns URL and file name fields into relative paths, checks them and calls a
 * visitor, which decides whether the walk only gathers (collect_references) or also rewrites
 * (rewrite_media_json). project_references gathers over the files picked by project_media_json,
 * and both the export list and the search for other users of a folder build on it. Deletion runs
 * that search first and keeps the folder when the answer is in doubt. Reading and rewriting report
 * failures as AppError, while the clean-up swallows or logs them.
 */
#include "server/routes/project/media_files.hpp"

#include <algorithm>
#include <system_error>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include "http/blocking.hpp"
#include "json/json.hpp"
#include "server/logger.hpp"
#include "server/routes/project/bundle_common.hpp"
#include "server/routes/project/media_urls.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::project::media_files {

namespace storage = utils::storage;

namespace {

// Folds ASCII letters only, whatever the locale; the bytes of multi-byte UTF-8 characters pass
// through unchanged, so "É" and "é" stay different.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The double-quoted, escaped form the log lines use for names and paths.
std::string log_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return logger::escape_control(out);
}

// Expects a key already passed through lower. The suffix test covers "previewUrl" and "image_urls"
// alike; the remaining names hold media without saying so in a suffix.
bool is_url_like_key(const std::string& k) {
    return k.ends_with("url") || k.ends_with("urls") || k == "localpath" || k == "local_path" ||
           k == "coverimage" || k == "cover_image" || k == "shotpreviews" || k == "shot_previews";
}

// Takes a path relative to the project folder. Directly in that folder only the listed names
// count; deeper down, any .json below "episodes" or "lab" does. So "episodes/3/x.json" is
// accepted, while "x.json" and "assets/x.json" are not.
bool is_media_json(const fs::path& rel) {
    auto ext = lower(rel.extension().string());
    if (ext != ".json") return false;
    auto it = rel.begin();
    if (it == rel.end()) return false;
    std::string first = it->string();
    if (std::distance(rel.begin(), rel.end()) == 1) {
        for (auto name : {"meta.json", "data.json", "storyboard.json", "lab.json", "lab_cards.json",
                          "dreamina_pending_tasks.json"}) {
            if (first == name) return true;
        }
        return false;
    }
    return first == "episodes" || first == "lab";
}

}  // namespace

// Comparing whole components keeps a folder's files next to each other: "a/b" sorts before "a-b"
// because "a" is a prefix of "a-b", whereas plain text order would put '-' ahead of '/'.
bool PathLess::operator()(const fs::path& a, const fs::path& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// Trailing dots are removed only for the second test, so "demo.." is judged as "demo". Callers
// still use the id with its dots when they build the folder path.
bool is_output_folder_name(std::string_view id) {
    if (is_plain_child_folder_name(id)) return true;
    if (id.empty() || id.back() != '.') return false;
    while (!id.empty() && id.back() == '.') id.remove_suffix(1);
    return is_plain_child_folder_name(id);
}

// An empty name is not shared, and letter case is ignored, so "Public" is. A shared name is never
// treated as a project's own folder, neither for export nor for deletion.
bool is_shared_output_dir_name(std::string_view name) {
    if (name.empty()) return false;
    if (name.front() == '.') return true;
    for (auto n : {"lab", "public", "assets", "workspace", "playground", "subtitle-jobs"}) {
        if (iequals(name, n)) return true;
    }
    return false;
}

// Tries the spellings from most to least specific and gives nullopt for whatever does not point
// into the output folder. The result is not checked for safety: visit_fields passes it through
// ensure_safe_output_relative_path, and a new caller needs the same step.
std::optional<fs::path> url_path(std::string_view reference, const fs::path& output_dir) {
    std::string s(storage::trim_white_space(reference));
    std::string path;
    bool decided = false;
    if (auto u = boost::urls::parse_absolute_uri(s)) {
        auto scheme = lower(u->scheme());
        if ((scheme == "http" || scheme == "https") &&
            (u->encoded_host() == "localhost" || u->encoded_host() == "127.0.0.1" || u->encoded_host() == "[::1]")) {
            path = std::string(u->encoded_path());
            decided = true;
        }
    }
    if (!decided) path = s.substr(0, s.find_first_of("?#"));
    if (path == "/view" || path == "/thumb") {
        auto type = decode_query_param(s, "type");
        // A missing type counts as output; any other type names a file outside the output folder.
        if (type && *type != "output") return std::nullopt;
        auto name = decode_query_param(s, "filename");
        if (!name) return std::nullopt;
        auto sub = decode_query_param(s, "subfolder").value_or("");
        // With filename=a.png and subfolder=p1 this gives "p1/a.png"; without a subfolder the file
        // sits directly in the output folder.
        return sub.empty() ? fs::path(*name) : fs::path(sub) / *name;
    }
    if (path == "/velmor/local_file") {
        auto p = decode_query_param(s, "path");
        if (!p) return std::nullopt;
        return strip_path_prefix(fs::path(*p), output_dir);
    }
    if (path.starts_with("/output/")) {
        // Eight is the length of "/output/", so "/output/p1/a.png" leaves "p1/a.png" to decode.
        auto decoded = percent_decode(path.substr(8), false);
        if (!decoded) return std::nullopt;
        return fs::path(*decoded);
    }
    if (s.starts_with("file://")) {
        auto u = boost::urls::parse_absolute_uri(s);
        // A file URL is taken only when its host is empty or localhost; another host names a
        // different machine.
        if (!u || (!u->encoded_host().empty() && u->encoded_host() != "localhost")) return std::nullopt;
        auto decoded = percent_decode(u->encoded_path(), false);
        if (!decoded) return std::nullopt;
        return strip_path_prefix(fs::path(*decoded), output_dir);
    }
    // The is_absolute test matters when output_dir is itself relative: a relative reference that
    // happens to begin with the same folders must go on to the normalization below, not lose its
    // prefix here.
    if (auto rest = strip_path_prefix(fs::path(s), output_dir); rest && fs::path(s).is_absolute()) return rest;
    if (is_passthrough_media_url(s) || s.find("://") != std::string::npos || fs::path(s).is_absolute()) {
        return std::nullopt;
    }
    if (auto r = normalize_relative_output_path(s)) return fs::path(*r);
    return std::nullopt;
}

namespace {

// Local path keys get a file system path under output_dir, the other URL-like keys a view URL, so
// a rewritten field keeps the kind of value its key calls for.
std::string url_like_replacement(const std::string& lower_key, const fs::path& to, const fs::path& output_dir) {
    if (lower_key == "localpath" || lower_key == "local_path") return storage::utf8_lossy((output_dir / to).native());
    auto url = build_output_view_url(to);
    if (!url) throw AppError::bad_request("无效的媒体文件名");
    return *url;
}

// "imageFilename" -> "imageSubfolder", "image_filename" -> "image_subfolder", "filename" -> "subfolder".
std::string made_subfolder_key(std::string_view filename_key) {
    // Eight is the length of "filename", and the caller has already checked that the key ends with
    // it in some letter case. Working on the original key keeps the case of the part before it.
    std::string stem(filename_key.substr(0, filename_key.size() - 8));
    return stem + (filename_key.ends_with("Filename") ? "Subfolder" : "subfolder");
}

}  // namespace

// Recurses through the value. A string counts only under a URL-like key, array elements inherit
// the key of their array, and object members use their own. An object is handled in two passes:
// file name fields first, then the members themselves. A visitor that returns nullopt throughout
// leaves the value untouched.
bool visit_fields(boost::json::value& value, std::string_view key, const fs::path& output_dir,
                  const MediaVisitor& visit) {
    switch (value.kind()) {
        case boost::json::kind::string: {
            auto k = lower(key);
            if (!is_url_like_key(k)) return false;
            auto p = url_path(value.get_string(), output_dir);
            if (!p) return false;
            auto to = visit(ensure_safe_output_relative_path(*p, k));
            if (!to) return false;
            value = boost::json::string(url_like_replacement(k, *to, output_dir));
            return true;
        }
        case boost::json::kind::array: {
            bool changed = false;
            // The recursive call stands before the || so that it runs for each element; the other
            // way round, the walk would stop calling after the first change.
            for (auto& v : value.get_array()) changed = visit_fields(v, key, output_dir, visit) || changed;
            return changed;
        }
        case boost::json::kind::object: {
            // Keys in byte order, so "first matching key" is well defined.
            auto& o = value.get_object();
            // These pointers stay usable because nothing is inserted into the object until both
            // passes are done; an insertion could move its members.
            std::vector<boost::json::key_value_pair*> entries;
            for (auto& kv : o) entries.push_back(&kv);
            std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
            // When keys differ only in case, the first in byte order wins, so "Subfolder" is found
            // before "subfolder".
            auto find_ci = [&](const std::string& want) -> boost::json::key_value_pair* {
                for (auto* kv : entries) {
                    if (lower(kv->key()) == want) return kv;
                }
                return nullptr;
            };
            // New subfolders are held back until the end, both to keep the pointers in entries
            // valid and to let later file name fields see the original values.
            std::vector<std::pair<std::string, std::string>> subfolder_updates;
            for (auto* kv : entries) {
                auto k = lower(kv->key());
                if (k.size() < 8 || !k.ends_with("filename")) continue;
                std::string prefix = k.substr(0, k.size() - 8);
                if (k == "filename") {
                    auto t = o.find("type");
                    // Files of type temp or input do not live in the output folder, so a bare
                    // "filename" beside such a type is no reference.
                    if (t != o.end() && t->value().is_string() &&
                        (t->value().get_string() == "temp" || t->value().get_string() == "input")) {
                        continue;
                    }
                }
                if (!kv->value().is_string() || kv->value().get_string().empty()) continue;
                std::string sub;
                auto* sub_entry = find_ci(prefix + "subfolder");
                if (sub_entry && sub_entry->value().is_string()) {
                    sub = std::string(sub_entry->value().get_string());
                    std::replace(sub.begin(), sub.end(), '\\', '/');
                }
                std::string name(kv->value().get_string());
                fs::path path = sub.empty() ? fs::path(name) : fs::path(sub) / name;
                // Without a subfolder the name alone may be too little, so the URL beside it
                // supplies the full path: "a.png" with the URL "/output/p1/a.png" becomes
                // "p1/a.png". An empty or absent URL leaves the bare name.
                if (sub.empty()) {
                    const boost::json::value* url = nullptr;
                    if (!prefix.empty()) {
                        if (auto* e = find_ci(prefix + "url")) url = &e->value();
                    } else {
                        // Byte order decides here too: of "sourceUrl" and "url", the former is
                        // taken, because 's' sorts before 'u'.
                        for (auto* e : entries) {
                            auto ek = lower(e->key());
                            if (ek == "url" || ek == "sourceurl") { url = &e->value(); break; }
                        }
                    }
                    if (url && url->is_string() && !url->get_string().empty()) {
                        auto p = url_path(url->get_string(), output_dir);
                        // The URL points outside the output folder, so the name beside it is not
                        // looked up there either.
                        if (!p) continue;
                        path = *p;
                    }
                }
                auto to = visit(ensure_safe_output_relative_path(path, std::string(kv->key())));
                if (!to) continue;
                // Only the folder part is written back: a path mapped to "p2/img/a.png" stores
                // "p2/img", and one directly in the output folder stores an empty string.
                std::string parent = storage::utf8_lossy(to->parent_path().native());
                std::replace(parent.begin(), parent.end(), '\\', '/');
                subfolder_updates.emplace_back(sub_entry ? std::string(sub_entry->key()) : made_subfolder_key(kv->key()),
                                               std::move(parent));
            }
            bool changed = false;
            // This pass has to follow the file name pass, which reads the sibling URLs. Had they
            // been rewritten already, a lookup would use the new path and miss the mapping keyed
            // by the old one.
            for (auto* kv : entries) changed = visit_fields(kv->value(), kv->key(), output_dir, visit) || changed;
            for (auto& [k, v] : subfolder_updates) o[k] = boost::json::string(v);
            return changed || !subfolder_updates.empty();
        }
        default:
            return false;
    }
}

void collect_references(const boost::json::value& value, std::string_view key, const fs::path& output_dir,
                        ReferenceSet& out) {
    // The collecting visitor maps nothing, so the walk never writes into the value.
    MediaVisitor collect = [&out](const fs::path& p) -> std::optional<fs::path> {
        out.insert(p);
        return std::nullopt;
    };
    visit_fields(const_cast<boost::json::value&>(value), key, output_dir, collect);
}

// Any error ends the walk with an exception, since a silently shortened list would make referenced
// files look unused or drop them from an export.
std::vector<fs::path> project_media_json(const fs::path& project_dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(project_dir, fs::directory_options::none, ec);
    if (ec) throw AppError::from_io(ec);
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) throw AppError::from_io(ec);
        std::error_code sec;
        // Looks at the entry itself and not at a link's target, so a link to a JSON file is
        // skipped as well as a link to a folder.
        auto st = it->symlink_status(sec);
        if (sec) throw AppError::from_io(sec);
        if (fs::is_symlink(st)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(st)) continue;
        if (is_media_json(it->path().lexically_relative(project_dir))) files.push_back(it->path());
    }
    // A failed increment can leave the iterator at its end, which stops the loop before its own
    // test; the error is caught here.
    if (ec) throw AppError::from_io(ec);
    return files;
}

namespace {

std::string read_or_throw(const fs::path& path) {
    try {
        return storage::read_text_file(path);
    } catch (const std::system_error& e) {
        throw AppError::from_io(e);
    }
}

}  // namespace

// One unreadable or malformed file fails the whole call, so callers never work from a partial set.
// The empty root key means that a file holding just a string yields no reference.
ReferenceSet project_references(const fs::path& project_dir, const fs::path& output_dir) {
    ReferenceSet out;
    for (const auto& path : project_media_json(project_dir)) {
        auto text = read_or_throw(path);
        boost::json::value value;
        try {
            value = json::parse(text);
        } catch (const std::exception& e) {
            throw AppError::bad_request("无法读取媒体引用 " + path.string() + ": " + e.what());
        }
        collect_references(value, "", output_dir, out);
    }
    return out;
}

std::vector<fs::path> project_output_entries(const fs::path& output_dir, const fs::path& project_dir,
                                             std::string_view id) {
    if (!is_output_folder_name(id)) throw AppError::bad_request("项目 ID 不合法");
    fs::path own = output_dir / std::string(id);
    bool owned = false;
    // A shared folder is never exported as a whole; the files the project references in it are
    // listed one by one.
    if (!is_shared_output_dir_name(id)) {
        std::error_code ec;
        auto st = fs::symlink_status(own, ec);
        // A missing folder is a normal case, a project without output of its own. A linked folder
        // is not owned either, because symlink_status reports the link and not a directory.
        if (ec && ec != std::errc::no_such_file_or_directory) throw AppError::from_io(ec);
        owned = !ec && fs::is_directory(st);
    }
    std::vector<fs::path> entries;
    if (owned) entries.push_back(own);
    for (const auto& reference : project_references(project_dir, output_dir)) {
        fs::path full = output_dir / reference;
        std::error_code ec;
        if (!fs::is_regular_file(full, ec)) {
            throw AppError::bad_request("导出引用的媒体文件缺失: " + storage::utf8_lossy(reference.native()));
        }
        if (owned && strip_path_prefix(full, own)) {
            // A linked folder inside the own folder is not copied with it: list the file itself.
            bool through_link = false;
            // Climbs from the file's folder to the project's own: for "p1/a/b/x.png" it tests
            // "p1/a/b" and then "p1/a". The root is its own parent, so the check at the end of the
            // body keeps the loop from running forever.
            for (fs::path dir = full.parent_path(); dir != own && !dir.empty(); dir = dir.parent_path()) {
                std::error_code sec;
                auto st = fs::symlink_status(dir, sec);
                if (sec) throw AppError::from_io(sec);
                if (fs::is_symlink(st)) { through_link = true; break; }
                if (dir == dir.parent_path()) break;
            }
            if (!through_link) continue;
        }
        entries.push_back(full);
    }
    return entries;
}

// Mapping keys must be paths relative to the output folder, in the form the walk hands to its
// visitor; a path without an entry keeps its old value.
bool rewrite_media_json(boost::json::value& value, const fs::path& output_dir, const MediaMapping& mapping) {
    if (mapping.empty()) return false;
    MediaVisitor remap = [&mapping](const fs::path& p) -> std::optional<fs::path> {
        auto it = mapping.find(p);
        if (it == mapping.end()) return std::nullopt;
        return it->second;
    };
    return visit_fields(value, "", output_dir, remap);
}

asio::awaitable<void> rewrite_project_media(const fs::path& project_dir, const fs::path& output_dir,
                                            const MediaMapping& mapping) {
    if (mapping.empty()) co_return;
    // The job copies both folders but holds the mapping by reference, so the caller must keep the
    // mapping alive until the coroutine completes.
    auto job = [project_dir, output_dir, &mapping] {
        for (const auto& path : project_media_json(project_dir)) {
            auto text = read_or_throw(path);
            boost::json::value value;
            try {
                value = json::parse(text);
            } catch (const std::exception& e) {
                throw AppError::from_json(e);
            }
            // Files without a mapped reference are not saved, so they stay as they were on disk.
            if (!rewrite_media_json(value, output_dir, mapping)) continue;
            try {
                storage::save_json_atomic(path, value);
            } catch (const std::system_error& e) {
                throw AppError::from_io(e);
            }
        }
    };
    co_await http::blocking(std::move(job));
}

// Answers true whenever it cannot be sure, because a false lets the caller delete files. It makes
// no exception for the project called id: if that project's folder is still under projects_dir,
// its own references count as use.
bool output_dir_used_by_other_media_projects(const fs::path& projects_dir, const fs::path& output_dir,
                                             std::string_view id, bool own_is_symlink) {
    std::error_code ec;
    fs::directory_iterator it(projects_dir, ec);
    // Without a projects folder there is nobody to use the output; any other error counts as use.
    if (ec) return ec != std::errc::no_such_file_or_directory;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return true;
        std::error_code sec;
        auto st = it->symlink_status(sec);
        if (sec) return true;
        if (!fs::is_directory(st) && !fs::is_symlink(st)) continue;
        ReferenceSet refs;
        try {
            refs = project_references(it->path(), output_dir);
        } catch (...) {
            return true;
        }
        for (const auto& r : refs) {
            auto part = r.begin();
            if (part == r.end() || !iequals(part->string(), id)) continue;
            // The clean-up removes a linked folder as one link, which would cut off its assets
            // too, so here any reference counts.
            if (own_is_symlink) return true;
            ++part;
            // In a real folder the clean-up keeps "assets", so for id "p1" a reference to
            // "p1/assets/a.png" does not block it, while "p1/img/a.png" does.
            if (part == r.end() || !iequals(part->string(), "assets")) return true;
        }
    }
    return ec ? true : false;
}

asio::awaitable<void> remove_media_project_output_dir(const fs::path& output_dir, const fs::path& projects_dir,
                                                      const std::string& id) {
    if (!is_output_folder_name(id) || is_shared_output_dir_name(id)) {
        SPDLOG_INFO("[Velmor] delete_project: kept shared output folder {}", log_quoted(id));
        co_return;
    }
    fs::path own = output_dir / id;
    auto job = [own, output_dir, projects_dir, id] {
        std::error_code ec;
        auto st = fs::symlink_status(own, ec);
        if (ec || !fs::exists(st)) return;
        bool link = fs::is_symlink(st);
        // Starts as true so that an exception from the check leaves the folder in place.
        bool used = true;
        try {
            used = output_dir_used_by_other_media_projects(projects_dir, output_dir, id, link);
        } catch (...) {
        }
        if (used) return;
        if (link) {
            // Removing the link would hide the asset media behind it, so the link stays if it
            // leads to an "assets" entry. Otherwise only the link goes, not the files in its
            // target.
            if (fs::exists(own / "assets", ec)) return;
            if (!fs::remove(own, ec)) {
                std::error_code e2;
                fs::remove(own, e2);
            }
            return;
        }
        if (!fs::is_directory(st)) return;
        fs::directory_iterator it(own, ec);
        if (ec) return;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            auto path = it->path();
            auto name = path.filename().native();
            // The name is tested for valid UTF-8 before it is compared, and the comparison ignores
            // case, so "Assets" is kept as well.
            if (storage::is_valid_utf8(name) && iequals(name, "assets")) {
                SPDLOG_INFO("[Velmor] delete_project: kept asset media {}", log_quoted(path.string()));
                continue;
            }
            std::error_code tec;
            auto est = fs::symlink_status(path, tec);
            if (tec) {
                SPDLOG_WARN("[Velmor] delete_project: failed to remove {}: {}", log_quoted(path.string()), tec.message());
                continue;
            }
            std::error_code rec;
            // The status is that of the entry itself, so a link to a folder takes the second
            // branch and loses only the link. A failure is logged and the loop goes on to the next
            // entry.
            if (fs::is_directory(est)) fs::remove_all(path, rec);
            else fs::remove(path, rec);
            if (rec) {
                SPDLOG_WARN("[Velmor] delete_project: failed to remove {}: {}", log_quoted(path.string()), rec.message());
            }
        }
        std::error_code last;
        // This removes the folder only if it is empty; with "assets" or a failed entry left
        // inside, it fails and the error is dropped on purpose.
        fs::remove(own, last);
    };
    co_await http::blocking(std::move(job));
}

}  // namespace velmor::server::routes::project::media_files
