// The storyboard records: an Episode (the whole of storyboard.json and of the storyboard
// request and response bodies) with its Shot list and the small records nested in them, and
// the shot identity lookups that tools and the storyboard index find shots and cards by.
//
// A Shot keeps every key it does not name in `extra_fields` and writes them back after its
// named keys; every other record here skips and drops unknown keys. Records other than Shot
// also read from an array of their fields in declared order. Writing never fails. The
// records are plain values (copies are deep) and safe to share once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/json.hpp"

namespace velmor::server::models {

// One generated image or video of a shot; filename, subfolder and type address it in /view.
struct ShotHistory {
    std::optional<std::string> filename;
    std::optional<std::string> subfolder;
    std::optional<std::string> url;
    std::optional<std::string> type;
    std::optional<std::int64_t> seed;
    std::optional<std::int64_t> timestamp;
    std::optional<std::string> source;

    bool operator==(const ShotHistory&) const = default;
};

struct EndFrame {
    std::optional<std::string> description;
    std::optional<std::string> shot_size;
    std::optional<std::string> perspective;
    std::optional<std::string> visual_prompt;
    std::optional<std::string> edit_prompt;
    std::optional<std::string> custom_req;
    std::optional<std::string> preview_url;
    std::optional<std::string> preview_filename;

    bool operator==(const EndFrame&) const = default;
};

struct Shot {
    std::string description;
    std::string shot_size;
    std::optional<std::string> shot_size_en;
    std::string perspective;
    std::optional<std::string> perspective_en;
    std::string camera_move;
    std::optional<std::string> camera_move_en;
    std::string lighting;
    std::optional<std::string> lighting_en;
    std::optional<std::string> lens;
    std::optional<std::string> duration;  // text, never a number
    std::optional<std::string> description_en;
    std::string visual_prompt;
    std::optional<std::string> visual_prompt_zh;  // left out when absent
    std::optional<std::string> video_prompt;
    std::optional<std::string> video_prompt_zh;  // left out when absent
    std::optional<std::string> edit_prompt;
    std::optional<std::string> preview_url;
    std::optional<std::string> preview_filename;
    std::optional<std::string> preview_subfolder;
    std::optional<std::string> video_url;
    std::optional<std::string> video_filename;
    std::optional<std::string> video_subfolder;
    std::optional<std::vector<ShotHistory>> history;
    std::optional<std::vector<ShotHistory>> video_history;
    std::optional<bool> enable_vo;
    std::optional<std::int32_t> review_rating;
    std::optional<std::string> flag;
    std::optional<EndFrame> end_frame;
    std::optional<boost::json::object> lora_overrides;
    std::optional<double> camera_angle_h;
    std::optional<double> camera_angle_v;
    std::optional<double> camera_angle_z;
    std::optional<double> lighting_angle_h;
    std::optional<double> lighting_angle_v;
    std::optional<double> lighting_angle_z;
    std::optional<std::string> lighting_color;
    // Every key a read found that is not named above (present, maybe empty, after any read).
    // Never put a named key here: the writer leaves such an entry out rather than writing the
    // key twice.
    std::optional<boost::json::object> extra_fields;

    bool operator==(const Shot&) const = default;

    // The extra key "id" when it is a string, without Unicode white space at both ends; none
    // when that leaves nothing. A view into this shot, valid while the shot is unchanged.
    std::optional<std::string_view> stable_id() const;
    // The shot's storyboard card, of any JSON type: the extra key "storyboard_card", else
    // "storyboardCard", else that member of an object "meta"; nullptr when there is none.
    const boost::json::value* storyboard_card_meta_value() const;
    // stable_id(), but only when the storyboard card exists and is an object.
    std::optional<std::string_view> storyboard_card_id() const;
};

struct ShotScriptConfig {
    std::int32_t target_count = 0;
    std::string last_mode;
    std::string image_prompt_prefix;
    std::string video_prompt_prefix;
    std::optional<std::string> video_prompt_suffix;  // also read from "videoPromptSuffix"
    std::string storyboard_video_prompt_template;
    std::string storyboard_mode;
    std::string storyboard_image_prompt_template_v2;
    std::string storyboard_image_prompt_template_v3;

    bool operator==(const ShotScriptConfig&) const = default;
};

struct ScriptViews {
    std::string original;
    std::string analysis;
    std::string formatted;
    std::string dialogues;

    bool operator==(const ScriptViews&) const = default;
};

struct EpisodeAssetSelection {
    std::vector<std::string> characters;
    std::vector<std::string> scenes;
    std::vector<std::string> props;

    bool operator==(const EpisodeAssetSelection&) const = default;
};

struct EpisodeContextCache {
    std::string content;
    std::optional<std::int64_t> updated_at;
    std::optional<bool> auto_generated;

    bool operator==(const EpisodeContextCache&) const = default;
};

// The JSON keys mix snake_case and camelCase; the members are all snake_case.
struct Episode {
    std::int32_t index = 0;
    std::string title;
    std::string script;
    std::vector<Shot> shots;
    std::optional<std::int32_t> selected_shot_index;
    std::optional<boost::json::value> preview_project;
    std::optional<std::string> episode_script;
    std::optional<std::string> shot_script;
    std::optional<std::string> ai_analysis;
    std::optional<ShotScriptConfig> shot_script_config;
    std::optional<boost::json::value> storyboard_workflow;
    std::optional<std::string> script_source;
    std::optional<ScriptViews> script_views;
    std::optional<std::string> script_view_mode;
    std::optional<boost::json::value> script_markers;
    std::optional<std::string> script_original_backup;
    std::optional<std::int64_t> script_last_modified;
    std::optional<EpisodeAssetSelection> asset_selection;
    std::optional<EpisodeContextCache> context_cache;

    bool operator==(const Episode&) const = default;
};

}  // namespace velmor::server::models

namespace velmor {

template <>
inline constexpr auto json::form<server::models::ShotHistory> = [] {
    using T = server::models::ShotHistory;
    return json::record(json::field("filename", &T::filename), json::field("subfolder", &T::subfolder),
                        json::field("url", &T::url), json::field("type", &T::type),
                        json::field("seed", &T::seed), json::field("timestamp", &T::timestamp),
                        json::field("source", &T::source));
}();

template <>
inline constexpr auto json::form<server::models::EndFrame> = [] {
    using T = server::models::EndFrame;
    return json::record(json::field("description", &T::description), json::field("shot_size", &T::shot_size),
                        json::field("perspective", &T::perspective),
                        json::field("visual_prompt", &T::visual_prompt),
                        json::field("edit_prompt", &T::edit_prompt), json::field("custom_req", &T::custom_req),
                        json::field("preview_url", &T::preview_url),
                        json::field("preview_filename", &T::preview_filename));
}();

// Optional members are written as null when absent, except the two Chinese prompt forms.
template <>
inline constexpr auto json::form<server::models::Shot> = [] {
    using T = server::models::Shot;
    return json::record(
        json::field("description", &T::description),
        json::field("shot_size", &T::shot_size),
        json::field("shot_size_en", &T::shot_size_en),
        json::field("perspective", &T::perspective),
        json::field("perspective_en", &T::perspective_en),
        json::field("camera_move", &T::camera_move),
        json::field("camera_move_en", &T::camera_move_en),
        json::field("lighting", &T::lighting),
        json::field("lighting_en", &T::lighting_en),
        json::field("lens", &T::lens),
        json::field("duration", &T::duration),
        json::field("description_en", &T::description_en),
        json::field("visual_prompt", &T::visual_prompt),
        json::field("visual_prompt_zh", &T::visual_prompt_zh).skip_if_none(),
        json::field("video_prompt", &T::video_prompt),
        json::field("video_prompt_zh", &T::video_prompt_zh).skip_if_none(),
        json::field("edit_prompt", &T::edit_prompt),
        json::field("preview_url", &T::preview_url),
        json::field("preview_filename", &T::preview_filename),
        json::field("preview_subfolder", &T::preview_subfolder),
        json::field("video_url", &T::video_url),
        json::field("video_filename", &T::video_filename),
        json::field("video_subfolder", &T::video_subfolder),
        json::field("history", &T::history),
        json::field("video_history", &T::video_history),
        json::field("enable_vo", &T::enable_vo),
        json::field("review_rating", &T::review_rating),
        json::field("flag", &T::flag),
        json::field("end_frame", &T::end_frame),
        json::field("lora_overrides", &T::lora_overrides),
        json::field("camera_angle_h", &T::camera_angle_h).non_finite_as_null(),
        json::field("camera_angle_v", &T::camera_angle_v).non_finite_as_null(),
        json::field("camera_angle_z", &T::camera_angle_z).non_finite_as_null(),
        json::field("lighting_angle_h", &T::lighting_angle_h).non_finite_as_null(),
        json::field("lighting_angle_v", &T::lighting_angle_v).non_finite_as_null(),
        json::field("lighting_angle_z", &T::lighting_angle_z).non_finite_as_null(),
        json::field("lighting_color", &T::lighting_color),
        json::extra(&T::extra_fields))
        .defaults();
}();

template <>
inline constexpr auto json::form<server::models::ShotScriptConfig> = [] {
    using T = server::models::ShotScriptConfig;
    return json::record(
        json::field("target_count", &T::target_count), json::field("last_mode", &T::last_mode),
        json::field("image_prompt_prefix", &T::image_prompt_prefix),
        json::field("video_prompt_prefix", &T::video_prompt_prefix),
        json::field("video_prompt_suffix", &T::video_prompt_suffix).alias("videoPromptSuffix").skip_if_none(),
        json::field("storyboard_video_prompt_template", &T::storyboard_video_prompt_template),
        json::field("storyboard_mode", &T::storyboard_mode),
        json::field("storyboard_image_prompt_template_v2", &T::storyboard_image_prompt_template_v2),
        json::field("storyboard_image_prompt_template_v3", &T::storyboard_image_prompt_template_v3))
        .defaults();
}();

template <>
inline constexpr auto json::form<server::models::ScriptViews> = [] {
    using T = server::models::ScriptViews;
    return json::record(json::field("original", &T::original), json::field("analysis", &T::analysis),
                        json::field("formatted", &T::formatted), json::field("dialogues", &T::dialogues))
        .defaults();
}();

template <>
inline constexpr auto json::form<server::models::EpisodeAssetSelection> = [] {
    using T = server::models::EpisodeAssetSelection;
    return json::record(json::field("characters", &T::characters), json::field("scenes", &T::scenes),
                        json::field("props", &T::props))
        .defaults();
}();

template <>
inline constexpr auto json::form<server::models::EpisodeContextCache> = [] {
    using T = server::models::EpisodeContextCache;
    return json::record(json::field("content", &T::content),
                        json::field("updatedAt", &T::updated_at).skip_if_none(),
                        json::field("autoGenerated", &T::auto_generated).skip_if_none())
        .defaults();
}();

// Everything after `shots` is written only when present.
template <>
inline constexpr auto json::form<server::models::Episode> = [] {
    using T = server::models::Episode;
    return json::record(
        json::field("index", &T::index),
        json::field("title", &T::title),
        json::field("script", &T::script),
        json::field("shots", &T::shots),
        json::field("selectedShotIndex", &T::selected_shot_index).skip_if_none(),
        json::field("preview_project", &T::preview_project).skip_if_none(),
        json::field("episode_script", &T::episode_script).skip_if_none(),
        json::field("shot_script", &T::shot_script).skip_if_none(),
        json::field("ai_analysis", &T::ai_analysis).skip_if_none(),
        json::field("shot_script_config", &T::shot_script_config).skip_if_none(),
        json::field("storyboard_workflow", &T::storyboard_workflow).skip_if_none(),
        json::field("scriptSource", &T::script_source).skip_if_none(),
        json::field("script_views", &T::script_views).skip_if_none(),
        json::field("script_view_mode", &T::script_view_mode).skip_if_none(),
        json::field("script_markers", &T::script_markers).skip_if_none(),
        json::field("script_original_backup", &T::script_original_backup).skip_if_none(),
        json::field("script_last_modified", &T::script_last_modified).skip_if_none(),
        json::field("assetSelection", &T::asset_selection).skip_if_none(),
        json::field("contextCache", &T::context_cache).skip_if_none())
        .defaults();
}();

}  // namespace velmor
