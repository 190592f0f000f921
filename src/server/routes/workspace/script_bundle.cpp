/*
 * Builds, loads and saves a script project as a folder of files. A project document's text lives
 * in its own .md file, while script.json holds the rest of that document with its content emptied;
 * loading therefore normalises the list from script.json first and then fills in the texts from
 * disk. Saving runs the same normalisation, writes the .md files, then meta.json, script.json and
 * assets.json, and last a manifest derived from the bundle. Before each of the first four kinds is
 * replaced, an existing file that does not read is kept aside. The default builders supply
 * whatever a load cannot find.
 */
#include "server/routes/workspace/script_bundle.hpp"

#include <chrono>
#include <limits>
#include <system_error>

#include "server/routes/workspace/io_error.hpp"
#include "server/routes/workspace/mod.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::workspace {

namespace storage = utils::storage;

namespace {

WorkspaceScriptDocument make_document(std::string id, std::string key, std::string title, std::string description) {
    WorkspaceScriptDocument d;
    d.id = std::move(id);
    d.key = std::move(key);
    d.title = std::move(title);
    d.description = std::move(description);
    return d;
}

// The index is used twice: as the episode's own number and as the number inside the ids of its
// default documents.
WorkspaceScriptEpisode make_episode(std::string id, std::int32_t index, std::string title) {
    WorkspaceScriptEpisode e;
    e.id = std::move(id);
    e.index = index;
    e.title = std::move(title);
    e.documents = default_episode_documents(index);
    return e;
}

// The member as a list of T when it is an array whose every element reads; else none.
template <class T>
std::optional<std::vector<T>> read_list(const boost::json::object& script, std::string_view name) {
    // An empty array still counts as a list, so a project saved without episodes loads without
    // them; the caller's defaults apply only when the member is missing, is not an array or has an
    // element that does not read.
    const auto* v = script.if_contains(name);
    if (!v || !v->is_array()) return std::nullopt;
    try {
        return json::from_value<std::vector<T>>(*v);
    } catch (...) {
        return std::nullopt;
    }
}

// Mirrors the test in hydrate_project_document_contents, so a text the loader would show as empty
// counts as unusable here. A missing file also gives false, which keep_damaged_file ignores
// because there is nothing to keep.
bool readable_utf8_file(const fs::path& path) {
    try {
        return storage::is_valid_utf8(storage::read_text_file(path));
    } catch (...) {
        return false;
    }
}

// Tests only the outer shape, as the loader does: it treats a script.json that is not an object as
// empty.
bool readable_json_object(const fs::path& path) {
    auto v = storage::load_json<boost::json::value>(path);
    return v && v->is_object();
}

// Episode documents are summarised without their description, project and shared ones with it.
boost::json::object document_summary(const WorkspaceScriptDocument& d, bool with_description) {
    boost::json::object o;
    o["char_count"] = count_characters(d.content);
    if (with_description) o["description"] = d.description;
    o["key"] = d.key;
    o["title"] = d.title;
    return o;
}

}  // namespace

std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The id must already have passed is_single_path_segment, because operator/ drops the left side
// when the right side is an absolute path.
fs::path script_project_dir(const fs::path& root, std::string_view id) {
    return root / SCRIPT_PROJECTS_DIR / fs::path(std::string(id));
}
fs::path bundle_meta_path(const fs::path& root, std::string_view id) { return script_project_dir(root, id) / "meta.json"; }
fs::path bundle_script_path(const fs::path& root, std::string_view id) { return script_project_dir(root, id) / "script.json"; }
fs::path bundle_assets_path(const fs::path& root, std::string_view id) { return script_project_dir(root, id) / "assets.json"; }
fs::path bundle_manifest_path(const fs::path& root, std::string_view id) {
    return script_project_dir(root, id) / "manifest.json";
}
// The suffix is joined as text, so key "screenplay" gives documents/screenplay.md and a dot inside
// a key survives.
fs::path script_project_document_path(const fs::path& root, std::string_view id, std::string_view key) {
    return script_project_dir(root, id) / "documents" / fs::path(std::string(key) + ".md");
}

std::vector<WorkspaceScriptDocument> default_project_documents() {
    return {
        make_document("project-screenplay", "screenplay", "剧本agent", "项目级完整剧本文稿，用于从零开始创作和维护长篇正文。"),
        make_document("project-storyboard", "storyboard", "分镜模式", "项目级独立分镜稿，可手动写入指定分集的分镜剧本。"),
    };
}

std::vector<WorkspaceScriptDocument> default_shared_documents() {
    return {
        make_document("shared-synopsis", "synopsis", "故事总纲", "整个剧本项目的核心命题、主线矛盾和阶段性目标。"),
        make_document("shared-worldview", "worldview", "世界观设定", "世界规则、时代背景、价值体系和不可突破的约束。"),
        make_document("shared-characters", "characters", "角色设定", "核心角色身份、关系、动机和成长弧线。"),
        make_document("shared-visuals", "visuals", "美术设定", "整体视觉风格、镜头气质、光影和配色参考。"),
        make_document("shared-scenes", "scenes", "场景设定", "可复用场景、空间结构和环境规则。"),
    };
}

// For n = 2 the ids are episode-2-draft, episode-2-shots and episode-2-analysis; the keys stay the
// same in every episode.
std::vector<WorkspaceScriptDocument> default_episode_documents(std::int32_t n) {
    const std::string prefix = "episode-" + std::to_string(n);
    return {
        make_document(prefix + "-draft", "draft", "原始剧本", "剧情正文与对白。"),
        make_document(prefix + "-shots", "shots", "分镜剧本", "镜头拆解、画面描述和节奏安排。"),
        make_document(prefix + "-analysis", "analysis", "AI 分析", "分析建议、优化意见和提示词思路。"),
    };
}

WorkspaceScriptEpisode default_episode() { return make_episode("episode-node-1", 1, "第1集"); }

WorkspaceScriptProjectBundle default_script_project_bundle(std::string id, std::string name) {
    WorkspaceScriptProjectBundle b;
    b.meta.id = std::move(id);
    b.meta.name = std::move(name);
    b.meta.updated_at = now_millis();
    b.project_documents = default_project_documents();
    b.shared_documents = default_shared_documents();
    b.episodes.push_back(default_episode());
    return b;
}

// Adds a second episode to the default bundle, which already holds episode 1.
WorkspaceScriptProjectBundle default_sample_script_project_bundle() {
    auto b = default_script_project_bundle("sample-script-project", "示例剧本项目");
    b.episodes.push_back(make_episode("episode-node-2", 2, "第2集"));
    return b;
}

std::optional<WorkspaceScriptProjectBundle> load_script_project_bundle(const fs::path& root, std::string_view id) {
    // Checked before any path is built, since the id becomes a folder name.
    if (!is_single_path_segment(id)) return std::nullopt;
    try {
        // The only file whose failure ends the load; the reads below fall back to defaults
        // instead.
        auto meta = storage::load_json<WorkspaceScriptProjectMeta>(bundle_meta_path(root, id));
        if (!meta) return std::nullopt;
        auto stored = storage::load_json<boost::json::value>(bundle_script_path(root, id));
        static const boost::json::object EMPTY;
        // A missing script.json, or one that is not an object, acts as an empty object, so every
        // lookup below finds nothing and takes its default.
        const boost::json::object& script = stored && stored->is_object() ? stored->get_object() : EMPTY;

        WorkspaceScriptProjectBundle b;
        b.meta = std::move(*meta);
        b.assets = storage::load_json<WorkspaceAssetCollection>(bundle_assets_path(root, id)).value_or(WorkspaceAssetCollection{});
        auto project = read_list<WorkspaceScriptDocument>(script, "projectDocuments");
        b.project_documents = project ? normalize_project_documents(std::move(*project)) : default_project_documents();
        // Runs on the default documents too, so .md texts are still found when script.json is
        // lost. Any content stored in script.json is replaced here.
        b.project_documents = hydrate_project_document_contents(root, id, std::move(b.project_documents));
        if (const auto* c = script.if_contains("characters"); c && c->is_array()) {
            b.characters.assign(c->get_array().begin(), c->get_array().end());
        }
        // A stored null is kept as a present value; only a missing member leaves the optional
        // empty.
        if (const auto* c = script.if_contains("continuityCheckResult")) b.continuity_check_result = *c;
        auto shared = read_list<WorkspaceScriptDocument>(script, "sharedDocuments");
        b.shared_documents = shared ? std::move(*shared) : default_shared_documents();
        auto episodes = read_list<WorkspaceScriptEpisode>(script, "episodes");
        if (episodes) {
            b.episodes = std::move(*episodes);
        } else {
            b.episodes.push_back(default_episode());
        }
        return b;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<WorkspaceScriptDocument> hydrate_project_document_contents(const fs::path& root, std::string_view id,
                                                                       std::vector<WorkspaceScriptDocument> documents) {
    const bool usable_id = is_single_path_segment(id);
    for (auto& d : documents) {
        // Cleared first, so a missing, unreadable or non-UTF-8 file, or an unusable id, yields an
        // empty text instead of the one passed in.
        d.content.clear();
        if (!usable_id) continue;
        try {
            auto text = storage::read_text_file(script_project_document_path(root, id, d.key));
            if (storage::is_valid_utf8(text)) d.content = std::move(text);
        } catch (...) {
        }
    }
    return documents;
}

std::vector<WorkspaceScriptDocument> normalize_project_documents(std::vector<WorkspaceScriptDocument> documents) {
    // The defaults fix the order, keys, titles and descriptions; a given document contributes its
    // id, text, marks, annotations and history. Given documents with other keys are dropped.
    auto result = default_project_documents();
    for (auto& d : result) {
        for (auto it = documents.begin(); it != documents.end(); ++it) {
            if (it->key != d.key) continue;
            // A blank id would leave the document without a usable one, so the default id stays.
            if (!storage::trim_white_space(it->id).empty()) d.id = std::move(it->id);
            d.content = std::move(it->content);
            d.format_marks = std::move(it->format_marks);
            d.annotations = std::move(it->annotations);
            d.history = normalize_project_document_history(std::move(it->history));
            // erase invalidates the iterator, so the loop must end here. A later document with the
            // same key is left over and ignored.
            documents.erase(it);
            break;
        }
    }
    return result;
}

// The meta comes separately because the save passes its own copy, with the trimmed id and new
// timestamp, while the bundle still carries the caller's.
boost::json::object build_script_project_manifest(std::string_view project_id, const WorkspaceScriptProjectMeta& meta,
                                                  const WorkspaceScriptProjectBundle& bundle) {
    boost::json::object m;
    boost::json::object counts;
    counts["audio"] = bundle.assets.audio.size();
    counts["character"] = bundle.assets.character.size();
    counts["prop"] = bundle.assets.prop.size();
    counts["scene"] = bundle.assets.scene.size();
    m["asset_counts"] = std::move(counts);

    boost::json::array episodes;
    for (const auto& e : bundle.episodes) {
        boost::json::object eo;
        boost::json::array docs;
        for (const auto& d : e.documents) docs.push_back(document_summary(d, false));
        eo["documents"] = std::move(docs);
        eo["id"] = e.id;
        eo["index"] = e.index;
        eo["title"] = e.title;
        episodes.push_back(std::move(eo));
    }
    m["episodes"] = std::move(episodes);
    m["name"] = meta.name;

    boost::json::array project;
    // Normalised like the save, so the counts describe the texts the .md files receive.
    for (const auto& d : normalize_project_documents(bundle.project_documents)) project.push_back(document_summary(d, true));
    m["project_documents"] = std::move(project);
    m["project_id"] = project_id;
    boost::json::array shared;
    for (const auto& d : bundle.shared_documents) shared.push_back(document_summary(d, true));
    m["shared_documents"] = std::move(shared);
    m["updated_at"] = meta.updated_at;
    m["version"] = 1;
    return m;
}

std::optional<std::vector<WorkspaceEpisodeSummary>> parse_episode_summaries(const boost::json::array& episodes) {
    std::vector<WorkspaceEpisodeSummary> out;
    out.reserve(episodes.size());
    for (const auto& e : episodes) {
        const auto* o = e.if_object();
        const auto* id = o ? o->if_contains("id") : nullptr;
        // One bad element rejects the whole list, not just that entry.
        if (!id || !id->is_string()) return std::nullopt;
        WorkspaceEpisodeSummary s;
        s.id = std::string(id->get_string());
        // The index stays 0 when it is missing, not an integer or too large: 9223372036854775808
        // is one above the signed maximum and is not taken over.
        if (const auto* i = o->if_contains("index")) {
            if (i->is_int64()) {
                s.index = i->get_int64();
            } else if (i->is_uint64() && i->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                s.index = static_cast<std::int64_t>(i->get_uint64());
            }
        }
        if (const auto* t = o->if_contains("title"); t && t->is_string()) s.title = std::string(t->get_string());
        out.push_back(std::move(s));
    }
    return out;
}

// The files are replaced one by one without rollback: when a step throws, the files written before
// it keep their new contents and the later ones their old.
void save_script_project_bundle(const fs::path& root, const WorkspaceScriptProjectBundle& bundle) {
    const std::string id(storage::trim_white_space(bundle.meta.id));
    if (id.empty()) throw IoError(INVALID_INPUT, "script project id is required");
    if (!is_single_path_segment(id)) throw IoError(INVALID_INPUT, "script project id is invalid");

    fs::create_directories(script_project_dir(root, id));
    // A copy, because the caller's bundle is const; the new id and time are not reported back to
    // it.
    WorkspaceScriptProjectMeta meta = bundle.meta;
    // The stored id is the folder's name, so every listing of it names a project that opens.
    meta.id = id;
    meta.updated_at = now_millis();

    auto documents = normalize_project_documents(bundle.project_documents);
    for (const auto& d : documents) {
        const auto path = script_project_document_path(root, id, d.key);
        // Must come before the write. If the copy cannot be made it throws, and the old file stays
        // untouched.
        keep_damaged_file(path, readable_utf8_file(path));
        storage::save_text_atomic(path, d.content);
    }

    boost::json::object script;
    // Only after the loop above has written the texts to their .md files. Texts inside history
    // entries are not cleared and go into script.json.
    for (auto& d : documents) d.content.clear();
    script["projectDocuments"] = json::to_value(documents);
    script["characters"] = boost::json::array(bundle.characters.begin(), bundle.characters.end());
    // An absent result is written as null and so loads back as present-but-null.
    script["continuityCheckResult"] = bundle.continuity_check_result.value_or(boost::json::value(nullptr));
    script["sharedDocuments"] = json::to_value(bundle.shared_documents);
    script["episodes"] = json::to_value(bundle.episodes);

    std::string meta_text;
    try {
        // Serialised before the old meta.json is touched, so a meta that cannot be written leaves
        // that file as it was.
        meta_text = json::write_pretty(meta);
    } catch (const std::exception& e) {
        throw IoError(INVALID_DATA, e.what());
    }
    const auto meta_path = bundle_meta_path(root, id);
    // Uses the same typed read as the loader: valid JSON that lacks a required member such as
    // "name" also counts as damaged.
    keep_damaged_file(meta_path, storage::load_json<WorkspaceScriptProjectMeta>(meta_path).has_value());
    storage::save_text_atomic(meta_path, meta_text);

    const auto script_path = bundle_script_path(root, id);
    keep_damaged_file(script_path, readable_json_object(script_path));
    storage::save_json_atomic(script_path, boost::json::value(std::move(script)));

    const auto assets_path = bundle_assets_path(root, id);
    keep_damaged_file(assets_path, storage::load_json<WorkspaceAssetCollection>(assets_path).has_value());
    storage::save_json_atomic(assets_path, bundle.assets);

    try {
        // Built from the bundle, not from the local documents, whose contents were emptied above
        // and would give counts of 0.
        storage::save_json_atomic(bundle_manifest_path(root, id),
                                  boost::json::value(build_script_project_manifest(id, meta, bundle)));
    } catch (...) {
        // The manifest is derived; readers fall back to the project's own files.
    }
}

}  // namespace velmor::server::routes::workspace
