// Asset records: one character, scene, prop or audio entry of a media project, with its image
// slots and reference pictures. They fill the lists of ProjectData (data.json), of the
// workspace's public asset collection and of request bodies that carry project data.
//
// Reading accepts the camelCase aliases below and an array of the fields in declared order;
// keys the records do not name are skipped, so they are gone after the next write. Writing
// uses the canonical keys only. The records are plain values, safe to share once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "json/json.hpp"

namespace velmor::server::models {

struct AssetImage {
    std::string id;
    std::string slot;
    std::string url;
    std::optional<std::string> filename;
    std::optional<std::string> subfolder;
    std::optional<std::string> note;
    std::optional<std::int64_t> created_at;
    // Seedance portrait entries, held unchanged. A plain list: null is refused.
    std::vector<boost::json::value> seedance_portraits;

    bool operator==(const AssetImage&) const = default;
};

struct AssetReferenceImage {
    std::string url;
    std::optional<std::string> filename;
    std::optional<std::string> subfolder;

    bool operator==(const AssetReferenceImage&) const = default;
};

struct Asset {
    std::string id;
    // Free text; "audio" marks an audio asset. Never checked against the list holding it.
    std::string type;
    std::string name;  // the one required key
    std::string description;
    std::optional<std::string> brief_description;
    std::optional<std::string> notes;
    std::string visual_prompt;
    std::optional<std::string> preview_url;
    std::optional<std::string> preview_subfolder;
    std::optional<std::string> lora_name;
    std::optional<double> lora_weight;
    std::optional<std::string> trigger_word;
    std::optional<std::string> preview_filename;
    std::optional<std::string> audio_url;
    std::optional<std::string> audio_filename;
    std::optional<std::string> audio_subfolder;
    std::optional<std::int64_t> audio_duration_ms;
    std::optional<std::string> transcript;
    std::optional<std::string> episode_id;
    std::optional<std::int32_t> episode_index;
    std::optional<std::string> source_document_key;
    std::optional<std::string> line_key;
    // Earlier pictures, free JSON held unchanged.
    std::optional<std::vector<boost::json::value>> history;
    std::optional<std::vector<AssetImage>> images;
    std::optional<std::vector<AssetReferenceImage>> reference_images;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::int64_t> updated_at;

    bool operator==(const Asset&) const = default;
};

}  // namespace velmor::server::models

namespace velmor {

template <>
inline constexpr auto json::form<server::models::AssetImage> = [] {
    using T = server::models::AssetImage;
    return json::record(
        json::field("id", &T::id), json::field("slot", &T::slot), json::field("url", &T::url),
        json::field("filename", &T::filename).skip_if_none(),
        json::field("subfolder", &T::subfolder).skip_if_none(),
        json::field("note", &T::note).skip_if_none(),
        json::field("created_at", &T::created_at).alias("createdAt").skip_if_none(),
        json::field("seedance_portraits", &T::seedance_portraits).alias("seedancePortraits").skip_if_empty())
        .defaults();
}();

template <>
inline constexpr auto json::form<server::models::AssetReferenceImage> = [] {
    using T = server::models::AssetReferenceImage;
    return json::record(json::field("url", &T::url), json::field("filename", &T::filename).skip_if_none(),
                        json::field("subfolder", &T::subfolder).skip_if_none())
        .defaults();
}();

// `name` alone is required, so the defaults are given field by field.
template <>
inline constexpr auto json::form<server::models::Asset> = [] {
    using T = server::models::Asset;
    return json::record(
        json::field("id", &T::id).or_default(),
        json::field("type", &T::type).or_default(),
        json::field("name", &T::name),
        json::field("description", &T::description).or_default(),
        json::field("brief_description", &T::brief_description).alias("briefDescription").skip_if_none(),
        json::field("notes", &T::notes),
        json::field("visual_prompt", &T::visual_prompt).alias("visualPrompt").or_default(),
        json::field("preview_url", &T::preview_url).alias("imageUrl"),
        json::field("preview_subfolder", &T::preview_subfolder).alias("imageSubfolder").skip_if_none(),
        json::field("lora_name", &T::lora_name).alias("loraName").skip_if_none(),
        json::field("lora_weight", &T::lora_weight).alias("loraWeight").skip_if_none().non_finite_as_null(),
        json::field("trigger_word", &T::trigger_word).alias("triggerWord").skip_if_none(),
        json::field("preview_filename", &T::preview_filename).alias("imageFilename").skip_if_none(),
        json::field("audio_url", &T::audio_url).alias("audioUrl").skip_if_none(),
        json::field("audio_filename", &T::audio_filename).alias("audioFilename").skip_if_none(),
        json::field("audio_subfolder", &T::audio_subfolder).alias("audioSubfolder").skip_if_none(),
        json::field("audio_duration_ms", &T::audio_duration_ms).alias("audioDurationMs").skip_if_none(),
        json::field("transcript", &T::transcript).skip_if_none(),
        json::field("episode_id", &T::episode_id).alias("episodeId").skip_if_none(),
        json::field("episode_index", &T::episode_index).alias("episodeIndex").skip_if_none(),
        json::field("source_document_key", &T::source_document_key).alias("sourceDocumentKey").skip_if_none(),
        json::field("line_key", &T::line_key).alias("lineKey").skip_if_none(),
        json::field("history", &T::history).skip_if_none(),
        json::field("images", &T::images).skip_if_none(),
        json::field("reference_images", &T::reference_images).alias("referenceImages").skip_if_none(),
        json::field("tags", &T::tags).skip_if_none(),
        json::field("updated_at", &T::updated_at).alias("updatedAt").skip_if_none());
}();

}  // namespace velmor
