// The records of a media project's meta.json (ProjectMeta with its ProjectStats) and data.json
// (ProjectData with its assets and optional ProjectScript). They are read and written whole,
// through storage::load_json / save_json_atomic for files and the JSON extractors for bodies.
//
// No key has an alias and unknown keys are skipped (gone after the next write). Every member
// is written, in declared order, except an absent project_script. The records are plain
// values, safe to share once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "server/models/asset.hpp"

namespace velmor::server::models {

struct ProjectStats {
    // The five counts are required whenever a stats object is given.
    std::int32_t assets = 0;
    std::int32_t episodes = 0;
    std::int32_t shots = 0;
    std::int32_t img_done = 0;
    std::int32_t vid_done = 0;
    std::vector<std::string> shot_previews;

    bool operator==(const ProjectStats&) const = default;
};

struct ProjectMeta {
    std::string id;  // the project folder's name
    std::string name;
    std::string description;
    std::string producer;
    std::int32_t target_duration = 0;
    std::int64_t created_at = 0;  // milliseconds since the Unix epoch
    std::int64_t updated_at = 0;  // milliseconds since the Unix epoch
    std::string cover_image;
    // A missing stats key gives all zeros; a stats object given without a count is refused.
    ProjectStats stats;

    bool operator==(const ProjectMeta&) const = default;
};

struct ProjectScript {
    std::string synopsis;
    std::string worldview;
    std::string character_bios;
    std::string art_direction;
    std::string scene_design;

    bool operator==(const ProjectScript&) const = default;
};

struct ProjectData {
    std::vector<Asset> characters;
    std::vector<Asset> scenes;
    std::vector<Asset> props;
    std::vector<Asset> audios;
    std::optional<ProjectScript> project_script;

    bool operator==(const ProjectData&) const = default;
};

}  // namespace velmor::server::models

namespace velmor {

template <>
inline constexpr auto json::form<server::models::ProjectStats> = [] {
    using T = server::models::ProjectStats;
    return json::record(json::field("assets", &T::assets), json::field("episodes", &T::episodes),
                        json::field("shots", &T::shots), json::field("img_done", &T::img_done),
                        json::field("vid_done", &T::vid_done),
                        json::field("shot_previews", &T::shot_previews).or_default());
}();

template <>
inline constexpr auto json::form<server::models::ProjectMeta> = [] {
    using T = server::models::ProjectMeta;
    return json::record(json::field("id", &T::id), json::field("name", &T::name),
                        json::field("description", &T::description), json::field("producer", &T::producer),
                        json::field("target_duration", &T::target_duration),
                        json::field("created_at", &T::created_at), json::field("updated_at", &T::updated_at),
                        json::field("cover_image", &T::cover_image), json::field("stats", &T::stats))
        .defaults();
}();

template <>
inline constexpr auto json::form<server::models::ProjectScript> = [] {
    using T = server::models::ProjectScript;
    return json::record(json::field("synopsis", &T::synopsis), json::field("worldview", &T::worldview),
                        json::field("character_bios", &T::character_bios),
                        json::field("art_direction", &T::art_direction),
                        json::field("scene_design", &T::scene_design))
        .defaults();
}();

template <>
inline constexpr auto json::form<server::models::ProjectData> = [] {
    using T = server::models::ProjectData;
    return json::record(json::field("characters", &T::characters), json::field("scenes", &T::scenes),
                        json::field("props", &T::props), json::field("audios", &T::audios),
                        json::field("project_script", &T::project_script).skip_if_none())
        .defaults();
}();

}  // namespace velmor
