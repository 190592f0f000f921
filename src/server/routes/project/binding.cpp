/*
 * Links a media project to the script project it is bound to and brings the script side's data
 * into it. Resolving reads the binding record on the blocking pool, checks it step by step and
 * returns either the loaded bundle or a warning, so a binding that fails a check is reported in
 * the result. The overlay copies such a bundle into project data in memory. Independently of both,
 * an asset list can be given trimmed names, unique ids and a uniform type.
 */
#include "server/routes/project/binding.hpp"

#include <set>
#include <system_error>

#include <spdlog/spdlog.h>

#include "http/blocking.hpp"
#include "server/routes/project/bundle_common.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::project {

namespace storage = utils::storage;
namespace fs = std::filesystem;

namespace {

std::size_t char_length(std::string_view s, std::size_t i);

// The length of the character at `i` when it is Unicode White_Space, else 0.
std::size_t white_space_length(std::string_view s, std::size_t i) {
    auto len = char_length(s, i);
    return storage::trim_white_space(s.substr(i, len)).empty() ? len : 0;
}

// Judges by the lead byte alone, so 0xE8 gives 3, and caps the length at the bytes left so that a
// cut-off last character cannot push the index past the end. `i` must be inside `s`.
std::size_t char_length(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(len, s.size() - i);
}

std::string_view trim_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::string slug_of(std::string_view name, const std::string& fallback) {
    std::string out;
    bool after_space = false;
    for (std::size_t i = 0; i < name.size();) {
        if (auto ws = white_space_length(name, i)) {
            if (!after_space) {
                out.push_back('_');
                after_space = true;
            }
            i += ws;
            continue;
        }
        char c = name[i];
        if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) {
            if (after_space) after_space = false;
            else out.push_back('_');
            ++i;
            continue;
        }
        auto len = char_length(name, i);
        out.append(name.substr(i, len));
        after_space = false;
        i += len;
    }
    std::string text(storage::trim_white_space(trim_char(out, '_')));
    if (text.empty()) text = fallback;
    for (char& c : text) {
        if (c == '_') c = '-';
    }
    return std::string(trim_char(text, '-'));
}

std::string default_name(std::string_view kind, std::size_t n) {
    if (kind == "character") return "角色 " + std::to_string(n);
    if (kind == "scene") return "场景 " + std::to_string(n);
    if (kind == "prop") return "道具 " + std::to_string(n);
    return "asset " + std::to_string(n);
}

}  // namespace

ProjectBindingResolution ProjectBindingResolution::invalid(std::optional<std::string> script_project_id,
                                                           std::string reason) {
    SPDLOG_WARN("[Velmor] {}", reason);
    ProjectBindingResolution r;
    r.info.status = ProjectBindingStatus::Invalid;
    r.info.script_project_id = std::move(script_project_id);
    r.info.warnings.push_back(std::move(reason));
    return r;
}

boost::asio::awaitable<ProjectBindingResolution> resolve_media_project_binding(const AppState& state,
                                                                              std::string_view media_project_id) {
    std::optional<fs::path> root;
    {
        auto cfg = co_await state.config->read();
        root = storage::get_unified_workspace_root(*cfg);
    }
    if (!root) co_return ProjectBindingResolution{};
    std::string m(media_project_id);
    fs::path workspace_root = *root;
    auto job = [m, workspace_root]() -> ProjectBindingResolution {
        auto path = workspace::media_binding_path(workspace_root, m);
        std::error_code ec;
        auto st = fs::status(path, ec);
        // A missing file and a failed status query both give the default result without a warning;
        // only a record that exists but fails a check is reported as invalid.
        if (ec || !fs::exists(st)) return ProjectBindingResolution{};
        auto record = storage::load_json<workspace::WorkspaceMediaBinding>(path);
        if (!record) {
            return ProjectBindingResolution::invalid(
                std::nullopt, "当前项目的剧本绑定文件已损坏或无法读取，已按未绑定项目打开。(" + m + ")");
        }
        // Only the stored id is trimmed; the caller's id is compared exactly as passed.
        if (storage::trim_white_space(record->media_project_id) != m) {
            return ProjectBindingResolution::invalid(std::nullopt,
                                                     "当前项目的剧本绑定记录与媒体项目 ID 不一致，已按未绑定项目打开。(" +
                                                         m + " -> " + record->media_project_id + ")");
        }
        std::string s(storage::trim_white_space(record->script_project_id));
        if (s.empty()) {
            return ProjectBindingResolution::invalid(
                std::nullopt, "当前项目的剧本绑定缺少剧本项目 ID，已按未绑定项目打开。(" + m + ")");
        }
        // The id names a folder of the workspace: only a plain folder name may do that.
        std::optional<workspace::WorkspaceScriptProjectBundle> bundle;
        // A refused name leaves the bundle empty and so ends in the same invalid result as a
        // folder that cannot be loaded.
        if (is_plain_child_folder_name(s)) bundle = workspace::load_script_project_bundle(workspace_root, s);
        if (!bundle) {
            return ProjectBindingResolution::invalid(
                s, "当前项目绑定的剧本项目 " + s + " 不存在或无法读取，已按未绑定项目打开。");
        }
        ProjectBindingResolution r;
        r.info.status = ProjectBindingStatus::Bound;
        r.info.script_project_id = s;
        r.bundle = std::move(bundle);
        return r;
    };
    co_return co_await http::blocking(std::move(job));
}

// The four asset lists are replaced outright, even by empty ones, whereas a script field changes
// only when the bundle has a document with its key. Documents with other keys are ignored.
void overlay_bound_project_data(models::ProjectData& data, const workspace::WorkspaceScriptProjectBundle& bundle) {
    data.characters = bundle.assets.character;
    data.scenes = bundle.assets.scene;
    data.props = bundle.assets.prop;
    data.audios = bundle.assets.audio;
    if (!data.project_script) data.project_script.emplace();
    auto& script = *data.project_script;
    for (const auto& doc : bundle.shared_documents) {
        if (doc.key == "synopsis") script.synopsis = doc.content;
        else if (doc.key == "worldview") script.worldview = doc.content;
        else if (doc.key == "characters") script.character_bios = doc.content;
        else if (doc.key == "visuals") script.art_direction = doc.content;
        else if (doc.key == "scenes") script.scene_design = doc.content;
    }
}

// Works in list order, so an earlier asset keeps a contested id and a later one is renamed.
// Returns how many assets changed, not how many fields.
std::size_t canonicalize_asset_bucket(std::vector<models::Asset>& assets, std::string_view kind) {
    std::set<std::string> used;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        auto& asset = assets[i];
        std::size_t n = i + 1;
        std::string name(storage::trim_white_space(asset.name));
        if (name.empty()) name = default_name(kind, n);
        std::string fallback = std::string(kind) + "-" + std::to_string(n);
        std::string candidate(storage::trim_white_space(asset.id));
        if (candidate.empty()) {
            // Builds an id only when none is stored. A third scene with blank name and id is named
            // `场景 3` and gets `scene-场景-3`; one named `scene one` gets `scene-one`, without a
            // doubled prefix.
            auto slug = slug_of(name, fallback);
            if (slug.empty()) candidate = fallback;
            else if (slug.starts_with(kind)) candidate = slug;
            else candidate = std::string(kind) + "-" + slug;
        }
        std::string id = candidate;
        // Suffixes start at 2 and skip ids already taken: `hero`, `hero`, `hero-2` become `hero`,
        // `hero-2`, `hero-2-2`.
        for (std::size_t k = 2; used.contains(id); ++k) id = candidate + "-" + std::to_string(k);
        used.insert(id);
        bool changed_one = false;
        if (asset.name != name) { asset.name = name; changed_one = true; }
        if (asset.id != id) { asset.id = id; changed_one = true; }
        if (asset.type != kind) { asset.type = std::string(kind); changed_one = true; }
        if (changed_one) ++changed;
    }
    return changed;
}

}  // namespace velmor::server::routes::project
