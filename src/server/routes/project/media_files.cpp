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

bool is_url_like_key(const std::string& k) {
    return k.ends_with("url") || k.ends_with("urls") || k == "localpath" || k == "local_path" ||
           k == "coverimage" || k == "cover_image" || k == "shotpreviews" || k == "shot_previews";
}

void add_safe(const fs::path& path, std::string_view label, ReferenceSet& out) {
    out.insert(ensure_safe_output_relative_path(path, label));
}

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

bool PathLess::operator()(const fs::path& a, const fs::path& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

bool is_output_folder_name(std::string_view id) {
    if (is_plain_child_folder_name(id)) return true;
    if (id.empty() || id.back() != '.') return false;
    while (!id.empty() && id.back() == '.') id.remove_suffix(1);
    return is_plain_child_folder_name(id);
}

bool is_shared_output_dir_name(std::string_view name) {
    if (name.empty()) return false;
    if (name.front() == '.') return true;
    for (auto n : {"lab", "public", "assets", "workspace", "playground", "subtitle-jobs"}) {
        if (iequals(name, n)) return true;
    }
    return false;
}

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
        if (type && *type != "output") return std::nullopt;
        auto name = decode_query_param(s, "filename");
        if (!name) return std::nullopt;
        auto sub = decode_query_param(s, "subfolder").value_or("");
        return sub.empty() ? fs::path(*name) : fs::path(sub) / *name;
    }
    if (path == "/velmor/local_file") {
        auto p = decode_query_param(s, "path");
        if (!p) return std::nullopt;
        return strip_path_prefix(fs::path(*p), output_dir);
    }
    if (path.starts_with("/output/")) {
        auto decoded = percent_decode(path.substr(8), false);
        if (!decoded) return std::nullopt;
        return fs::path(*decoded);
    }
    if (s.starts_with("file://")) {
        auto u = boost::urls::parse_absolute_uri(s);
        if (!u || (!u->encoded_host().empty() && u->encoded_host() != "localhost")) return std::nullopt;
        auto decoded = percent_decode(u->encoded_path(), false);
        if (!decoded) return std::nullopt;
        return strip_path_prefix(fs::path(*decoded), output_dir);
    }
    if (auto rest = strip_path_prefix(fs::path(s), output_dir); rest && fs::path(s).is_absolute()) return rest;
    if (is_passthrough_media_url(s) || s.find("://") != std::string::npos || fs::path(s).is_absolute()) {
        return std::nullopt;
    }
    if (auto r = normalize_relative_output_path(s)) return fs::path(*r);
    return std::nullopt;
}

void collect_references(const boost::json::value& value, std::string_view key, const fs::path& output_dir,
                        ReferenceSet& out) {
    switch (value.kind()) {
        case boost::json::kind::string: {
            auto k = lower(key);
            if (!is_url_like_key(k)) return;
            if (auto p = url_path(value.get_string(), output_dir)) add_safe(*p, k, out);
            return;
        }
        case boost::json::kind::array:
            for (const auto& v : value.get_array()) collect_references(v, key, output_dir, out);
            return;
        case boost::json::kind::object: {
            // Keys in byte order, so "first matching key" is well defined.
            const auto& o = value.get_object();
            std::vector<const boost::json::key_value_pair*> entries;
            for (const auto& kv : o) entries.push_back(&kv);
            std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
            auto find_ci = [&](const std::string& want) -> const boost::json::value* {
                for (auto* kv : entries) {
                    if (lower(kv->key()) == want) return &kv->value();
                }
                return nullptr;
            };
            for (auto* kv : entries) {
                auto k = lower(kv->key());
                if (k.size() < 8 || !k.ends_with("filename")) continue;
                std::string prefix = k.substr(0, k.size() - 8);
                if (k == "filename") {
                    auto t = o.find("type");
                    if (t != o.end() && t->value().is_string() &&
                        (t->value().get_string() == "temp" || t->value().get_string() == "input")) {
                        continue;
                    }
                }
                if (!kv->value().is_string() || kv->value().get_string().empty()) continue;
                std::string sub;
                if (const auto* sv = find_ci(prefix + "subfolder"); sv && sv->is_string()) {
                    sub = std::string(sv->get_string());
                    std::replace(sub.begin(), sub.end(), '\\', '/');
                }
                fs::path path = sub.empty() ? fs::path(std::string(kv->value().get_string()))
                                            : fs::path(sub) / std::string(kv->value().get_string());
                if (sub.empty()) {
                    const boost::json::value* url = nullptr;
                    if (!prefix.empty()) url = find_ci(prefix + "url");
                    else {
                        for (auto* e : entries) {
                            auto ek = lower(e->key());
                            if (ek == "url" || ek == "sourceurl") { url = &e->value(); break; }
                        }
                    }
                    if (url && url->is_string() && !url->get_string().empty()) {
                        auto p = url_path(url->get_string(), output_dir);
                        if (!p) continue;
                        path = *p;
                    }
                }
                add_safe(path, std::string(kv->key()), out);
            }
            for (auto* kv : entries) collect_references(kv->value(), kv->key(), output_dir, out);
            return;
        }
        default:
            return;
    }
}

ReferenceSet project_references(const fs::path& project_dir, const fs::path& output_dir) {
    ReferenceSet out;
    std::error_code ec;
    fs::recursive_directory_iterator it(project_dir, fs::directory_options::none, ec);
    if (ec) throw AppError::from_io(ec);
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) throw AppError::from_io(ec);
        std::error_code sec;
        auto st = it->symlink_status(sec);
        if (sec) throw AppError::from_io(sec);
        if (fs::is_symlink(st)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(st)) continue;
        auto rel = it->path().lexically_relative(project_dir);
        if (!is_media_json(rel)) continue;
        std::string text;
        try {
            text = storage::read_text_file(it->path());
        } catch (const std::system_error& e) {
            throw AppError::from_io(e);
        }
        boost::json::value value;
        try {
            value = json::parse(text);
        } catch (const std::exception& e) {
            throw AppError::bad_request("无法读取媒体引用 " + it->path().string() + ": " + e.what());
        }
        collect_references(value, "", output_dir, out);
    }
    if (ec) throw AppError::from_io(ec);
    return out;
}

bool output_dir_used_by_other_media_projects(const fs::path& projects_dir, const fs::path& output_dir,
                                             std::string_view id, bool own_is_symlink) {
    std::error_code ec;
    fs::directory_iterator it(projects_dir, ec);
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
            if (own_is_symlink) return true;
            ++part;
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
        bool used = true;
        try {
            used = output_dir_used_by_other_media_projects(projects_dir, output_dir, id, link);
        } catch (...) {
        }
        if (used) return;
        if (link) {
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
            if (fs::is_directory(est)) fs::remove_all(path, rec);
            else fs::remove(path, rec);
            if (rec) {
                SPDLOG_WARN("[Velmor] delete_project: failed to remove {}: {}", log_quoted(path.string()), rec.message());
            }
        }
        std::error_code last;
        fs::remove(own, last);
    };
    co_await http::blocking(std::move(job));
}

}  // namespace velmor::server::routes::project::media_files
