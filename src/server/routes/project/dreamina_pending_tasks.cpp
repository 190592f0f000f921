/*
 * Keeps a copy of each shot's pending task data beside the project and uses it to fill gaps later.
 * On save, sync collects the tasks from the episode and writes them, or removes the file when
 * there are none. On load, the parsed sidecar is handed to apply, which looks up candidates by
 * shot id and merges them into the tasks the shots still hold. Both directions pass through one
 * normaliser, so spelling variants of keys and incomplete tasks are settled there before anything
 * is compared.
 */
#include "server/routes/project/dreamina_pending_tasks.hpp"

#include <chrono>
#include <system_error>

#include "http/request.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::project::dreamina_pending_tasks {

namespace storage = utils::storage;

namespace {

// Uses the wall clock, so the value can step backwards when the system time is changed.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Missing and non-string values both read as empty. The view points into `o`, so it must not
// outlive or survive a change to that object.
std::string_view string_of(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return {};
    return it->value().get_string();
}

// The candidates of one sidecar entry that belong to the shot.
std::vector<boost::json::object> candidates_for(const boost::json::value& entry, std::string_view shot_id) {
    // An entry may be one task or an array, since collect writes both shapes. File content is
    // normalised again here, and a task naming a different shot is dropped; one naming none takes
    // `shot_id`.
    std::vector<boost::json::object> out;
    auto take = [&](const boost::json::value& v) {
        if (auto n = normalize_dreamina_pending_task_sidecar_value(v, shot_id); n && n->first == shot_id) {
            out.push_back(std::move(n->second));
        }
    };
    if (const auto* arr = entry.if_array()) {
        for (const auto& v : *arr) take(v);
    } else {
        take(entry);
    }
    return out;
}

}  // namespace

std::optional<std::string> read_trimmed_pending_task_string(const boost::json::object& o,
                                                            std::initializer_list<std::string_view> keys) {
    // Keys are tried in order, and a missing, non-string or blank value moves on to the next. With
    // savePrefix "  " and save_prefix " a ", the result is "a".
    for (auto key : keys) {
        auto it = o.find(key);
        if (it == o.end() || !it->value().is_string()) continue;
        auto t = storage::trim_white_space(it->value().get_string());
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

std::optional<std::int64_t> read_pending_task_i64(const boost::json::object& o, std::string_view key,
                                                  std::string_view other) {
    // A value that is neither a signed 64-bit integer nor text that parses as one does not end the
    // search: 1.5 under `key` still lets `other` decide. Text is trimmed before parsing.
    for (auto k : {key, other}) {
        auto it = o.find(k);
        if (it == o.end()) continue;
        const auto& v = it->value();
        if (v.is_int64()) return v.get_int64();
        if (v.is_string()) {
            if (auto n = http::detail::parse_integer<std::int64_t>(storage::trim_white_space(v.get_string()))) {
                return *n;
            }
        }
    }
    return std::nullopt;
}

// Gives the shot id and a new object with camelCase keys, holding only the fields set below; other
// fields of the input are lost. None results unless the provider matches, both times are readable,
// and a save prefix, a shot id and at least one of submit id and correlation key exist.
std::optional<std::pair<std::string, boost::json::object>> normalize_dreamina_pending_task_sidecar_value(
    const boost::json::value& value, std::optional<std::string_view> shot_id) {
    const auto* o = value.if_object();
    if (!o) return std::nullopt;
    auto provider = read_trimmed_pending_task_string(*o, {"provider"});
    if (!provider || !iequals(*provider, "dreamina_cli")) return std::nullopt;
    auto save_prefix = read_trimmed_pending_task_string(*o, {"savePrefix", "save_prefix"});
    if (!save_prefix) return std::nullopt;
    auto task_shot = read_trimmed_pending_task_string(*o, {"shotId", "shot_id"});
    // The task's own shot id wins; the caller's is only a fallback. Callers that need the two to
    // agree must compare the returned id themselves.
    if (!task_shot && shot_id) {
        auto t = storage::trim_white_space(*shot_id);
        if (!t.empty()) task_shot = std::string(t);
    }
    if (!task_shot) return std::nullopt;
    auto updated = read_pending_task_i64(*o, "updatedAt", "updated_at");
    if (!updated) return std::nullopt;
    auto created = read_pending_task_i64(*o, "createdAt", "created_at");
    if (!created) return std::nullopt;
    auto submit = read_trimmed_pending_task_string(*o, {"submitId", "submit_id"});
    // A remote task marker serves as correlation key when no correlation key is usable, and is
    // stored under correlationKey from then on.
    auto correlation = read_trimmed_pending_task_string(
        *o, {"correlationKey", "correlation_key", "remoteTaskMarker", "remote_task_marker"});
    // Merging recognises a task by one of these two values, so a task with neither could never be
    // matched again.
    if (!submit && !correlation) return std::nullopt;
    boost::json::object out;
    if (correlation) out["correlationKey"] = *correlation;
    out["createdAt"] = *created;
    out["provider"] = *provider;
    out["savePrefix"] = *save_prefix;
    out["shotId"] = *task_shot;
    if (submit) out["submitId"] = *submit;
    out["updatedAt"] = *updated;
    return std::make_pair(*task_shot, std::move(out));
}

std::optional<std::string> read_shot_id(const models::Shot& shot) {
    if (!shot.extra_fields) return std::nullopt;
    // Unlike the trimmed reader above, the first key present decides: a blank or non-string "id"
    // means no id, even if "shotId" holds a good one.
    for (auto key : {"id", "shotId", "shot_id"}) {
        auto it = shot.extra_fields->find(key);
        if (it == shot.extra_fields->end()) continue;
        if (!it->value().is_string()) return std::nullopt;
        auto t = storage::trim_white_space(it->value().get_string());
        if (t.empty()) return std::nullopt;
        return std::string(t);
    }
    return std::nullopt;
}

DreaminaPendingTasksSidecar collect_dreamina_pending_tasks_sidecar(const models::Episode& episode) {
    DreaminaPendingTasksSidecar sidecar;
    sidecar.version = 1;
    sidecar.updated_at = now_ms();
    for (const auto& shot : episode.shots) {
        if (!shot.extra_fields) continue;
        auto it = shot.extra_fields->find(PENDING_TASK_KEY);
        if (it == shot.extra_fields->end()) continue;
        auto id = read_shot_id(shot);
        const auto& value = it->value();
        if (const auto* arr = value.if_array()) {
            // An array is filed under the shot's id, so a shot without one is left out. A lone
            // task, handled below, can still supply its own id.
            if (!id) continue;
            boost::json::array kept;
            for (const auto& v : *arr) {
                if (auto n = normalize_dreamina_pending_task_sidecar_value(v, *id); n && n->first == *id) {
                    kept.push_back(std::move(n->second));
                }
            }
            if (kept.empty()) continue;
            // Assignment replaces, so when two shots share an id the later one's tasks are what
            // remains.
            sidecar.tasks_by_shot_id[*id] = std::move(kept);
        } else {
            std::optional<std::string_view> sid;
            if (id) sid = *id;
            auto n = normalize_dreamina_pending_task_sidecar_value(value, sid);
            if (!n) continue;
            // The key is the task's own shot id where it has one, which may differ from the id of
            // the shot carrying it.
            sidecar.tasks_by_shot_id[n->first] = std::move(n->second);
        }
    }
    return sidecar;
}

std::optional<std::string> sync_dreamina_pending_tasks_sidecar(const fs::path& project_dir,
                                                               std::string_view project_id,
                                                               const models::Episode& episode) {
    auto sidecar = collect_dreamina_pending_tasks_sidecar(episode);
    auto path = project_dir / SIDECAR_FILE;
    // With no tasks left the file has to go, or the next load would offer finished tasks as
    // candidates. A file that is already absent counts as success.
    if (sidecar.tasks_by_shot_id.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return "清理 Dreamina 任务 sidecar 失败 (" + std::string(project_id) + "): " + ec.message();
        }
        return std::nullopt;
    }
    try {
        // Exceptions from serialising or writing become the returned text, so a sidecar failure
        // does not unwind through the caller.
        storage::save_text_atomic(path, json::write_pretty(sidecar));
    } catch (const std::exception& e) {
        return "保存 Dreamina 任务 sidecar 失败 (" + std::string(project_id) + "): " + e.what();
    }
    return std::nullopt;
}

std::optional<DreaminaPendingTasksSidecar> load_dreamina_pending_tasks_sidecar(const AppState& state,
                                                                               const fs::path& project_dir) {
    auto path = project_dir / SIDECAR_FILE;
    std::error_code ec;
    auto st = fs::status(path, ec);
    // An absent file is an ordinary state and returns without a log line, unlike a file that
    // exists but cannot be read or parsed.
    if (ec || !fs::exists(st)) return std::nullopt;
    std::string text;
    try {
        text = storage::read_text_file(path);
    } catch (const std::exception& e) {
        state.add_server_log("[Dreamina] failed to read pending task sidecar " + path.string() + ": " + e.what());
        return std::nullopt;
    }
    try {
        return json::read<DreaminaPendingTasksSidecar>(text);
    } catch (const std::exception& e) {
        state.add_server_log("[Dreamina] failed to parse pending task sidecar " + path.string() + ": " + e.what());
        return std::nullopt;
    }
}

// Finds the first candidate for the same task and copies over the identifier the task lacks. For
// example, a task with prefix "p" and correlation key "k" gains submitId "s" from a candidate
// holding "p", "k" and "s". None means the task stays as it is. Candidates must be normalised
// already, because only camelCase keys are read from them.
std::optional<boost::json::object> merge_matching_task(const boost::json::value& task,
                                                       const std::vector<boost::json::object>& candidates,
                                                       std::string_view shot_id) {
    auto normalized = normalize_dreamina_pending_task_sidecar_value(task, shot_id);
    if (!normalized) return std::nullopt;
    const auto& n = normalized->second;
    const boost::json::object* match = nullptr;
    for (const auto& c : candidates) {
        if (string_of(c, "savePrefix") != string_of(n, "savePrefix")) continue;
        // When both sides have a submit id it alone decides; equal correlation keys do not rescue
        // differing submit ids. The correlation key counts only if at least one side lacks a
        // submit id.
        bool both_submit = n.contains("submitId") && c.contains("submitId");
        if (both_submit) {
            if (string_of(c, "submitId") == string_of(n, "submitId")) { match = &c; break; }
        } else if (n.contains("correlationKey") && c.contains("correlationKey") &&
                   string_of(c, "correlationKey") == string_of(n, "correlationKey")) {
            match = &c;
            break;
        }
    }
    if (!match) return std::nullopt;
    // The result starts from the raw task, not the normalised one, so fields the normaliser drops
    // survive the merge.
    boost::json::object out = task.as_object();
    for (auto key : {"submitId", "correlationKey"}) {
        // Testing `n` rather than `out` means a value under an alias such as submit_id counts as
        // present, while a blank submitId is overwritten.
        if (!n.contains(key) && match->contains(key)) out[key] = match->at(key);
    }
    return out;
}

void apply_dreamina_pending_tasks_sidecar(models::Episode& episode, const DreaminaPendingTasksSidecar& sidecar) {
    for (auto& shot : episode.shots) {
        auto id = read_shot_id(shot);
        if (!id) continue;
        auto entry = sidecar.tasks_by_shot_id.find(*id);
        if (entry == sidecar.tasks_by_shot_id.end()) continue;
        // `extra_fields` is set here because read_shot_id found an id in it. A shot without a
        // pending task is skipped, so the sidecar never brings back a task the storyboard has
        // dropped.
        auto it = shot.extra_fields->find(PENDING_TASK_KEY);
        if (it == shot.extra_fields->end()) continue;
        auto candidates = candidates_for(entry->value(), *id);
        auto& value = it->value();
        if (auto* arr = value.if_array()) {
            boost::json::array merged;
            for (const auto& element : *arr) {
                // Elements without a match are copied unchanged, so the array keeps its length and
                // order.
                if (auto m = merge_matching_task(element, candidates, *id)) merged.push_back(std::move(*m));
                else merged.push_back(element);
            }
            value = std::move(merged);
        } else if (auto m = merge_matching_task(value, candidates, *id)) {
            value = std::move(*m);
        }
    }
}

}  // namespace velmor::server::routes::project::dreamina_pending_tasks
