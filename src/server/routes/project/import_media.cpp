/*
 * Walks the media fields of a project's asset lists and of an episode's shots and hands each URL,
 * with the file name and subfolder beside it, to apply_optional_media_url, which decides whether
 * the URL changes. Optional fields are passed directly, while plain strings and free JSON entries
 * are copied into an optional first and written back only on a true result. One stats object per
 * public call gathers warnings and the rewrite count, and the labels built on the way down name
 * the field being handled. The values change in memory; saving them is left to the caller.
 */
#include "server/routes/project/import_media.hpp"

#include <boost/json.hpp>

namespace velmor::server::routes::project {

namespace {

// A missing key and a value that is not a string give the same empty result, so an entry whose
// "filename" is a number is handled as if it had none.
std::optional<std::string> string_member(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().get_string());
}

// A free JSON history entry's "url", rewritten in place when it is a string.
void relink_history_value(boost::json::value& entry, const fs::path& output_dir, const std::string& label,
                          LegacyMediaRelinkStats& stats) {
    auto* o = entry.if_object();
    if (!o) return;
    auto url = string_member(*o, "url");
    if (!url) return;
    // The call works on a copy of the URL, so the entry is touched only when a change is reported.
    // The key is known to exist here, so the assignment replaces its value and adds no member.
    if (apply_optional_media_url(url, string_member(*o, "filename"), string_member(*o, "subfolder"), output_dir,
                                 label, stats)) {
        (*o)["url"] = *url;
    }
}

// Adapts a plain string field to the optional that the relinking call takes. A true result must
// leave a value in the optional, since it is dereferenced without a test.
void relink_required(std::string& field, const std::optional<std::string>& filename,
                     const std::optional<std::string>& subfolder, const fs::path& output_dir,
                     const std::string& label, LegacyMediaRelinkStats& stats) {
    std::optional<std::string> value = field;
    if (apply_optional_media_url(value, filename, subfolder, output_dir, label, stats)) field = *value;
}

// The prefix grows into labels such as characters[0](Hero).images[1], with indexes counted from
// zero.
void relink_asset(models::Asset& a, const std::string& prefix, const fs::path& o, LegacyMediaRelinkStats& s) {
    apply_optional_media_url(a.preview_url, a.preview_filename, a.preview_subfolder, o, prefix + ".preview_url", s);
    if (a.images) {
        for (std::size_t i = 0; i < a.images->size(); ++i) {
            auto& img = (*a.images)[i];
            relink_required(img.url, img.filename, img.subfolder, o, prefix + ".images[" + std::to_string(i) + "]", s);
        }
    }
    if (a.reference_images) {
        for (std::size_t i = 0; i < a.reference_images->size(); ++i) {
            auto& img = (*a.reference_images)[i];
            relink_required(img.url, img.filename, img.subfolder, o,
                            prefix + ".reference_images[" + std::to_string(i) + "]", s);
        }
    }
    apply_optional_media_url(a.audio_url, a.audio_filename, a.audio_subfolder, o, prefix + ".audio_url", s);
    if (a.history) {
        for (std::size_t i = 0; i < a.history->size(); ++i) {
            relink_history_value((*a.history)[i], o, prefix + ".history[" + std::to_string(i) + "]", s);
        }
    }
}

// Serves both history lists of a shot, so the prefix tells them apart: the first video entry of
// the fifth shot is labelled shots[4].video_history[0].url.
void relink_shot_history(std::optional<std::vector<models::ShotHistory>>& list, const std::string& prefix,
                         const fs::path& o, LegacyMediaRelinkStats& s) {
    if (!list) return;
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto& h = (*list)[i];
        apply_optional_media_url(h.url, h.filename, h.subfolder, o, prefix + "[" + std::to_string(i) + "].url", s);
    }
}

}  // namespace

ProjectDataRelinkResult relink_project_data_media(models::ProjectData& data, const fs::path& output_dir) {
    LegacyMediaRelinkStats stats;
    // Pointers to the lists let one loop edit the project's own assets; copies here would lose the
    // rewrites.
    const std::pair<std::vector<models::Asset>*, const char*> buckets[] = {
        {&data.characters, "characters"}, {&data.scenes, "scenes"}, {&data.props, "props"}, {&data.audios, "audios"}};
    for (auto [list, name] : buckets) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            auto& asset = (*list)[i];
            relink_asset(asset, std::string(name) + "[" + std::to_string(i) + "](" + asset.name + ")", output_dir,
                         stats);
        }
    }
    return {std::move(stats.warnings), stats.rewritten};
}

LegacyMediaRelinkStats relink_episode_media(models::Episode& episode, const fs::path& output_dir) {
    LegacyMediaRelinkStats stats;
    for (std::size_t i = 0; i < episode.shots.size(); ++i) {
        auto& shot = episode.shots[i];
        std::string prefix = "shots[" + std::to_string(i) + "]";
        apply_optional_media_url(shot.preview_url, shot.preview_filename, shot.preview_subfolder, output_dir,
                                 prefix + ".preview_url", stats);
        apply_optional_media_url(shot.video_url, shot.video_filename, shot.video_subfolder, output_dir,
                                 prefix + ".video_url", stats);
        relink_shot_history(shot.history, prefix + ".history", output_dir, stats);
        relink_shot_history(shot.video_history, prefix + ".video_history", output_dir, stats);
    }
    return stats;
}

}  // namespace velmor::server::routes::project
