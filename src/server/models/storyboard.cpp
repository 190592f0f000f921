/*
 * Looks up a shot's identity in the free-form keys that Shot keeps in extra_fields.
 * storyboard_card_id combines the other two lookups: the card only has to be an object, and the id
 * returned is the shot's own.
 */
#include "server/models/storyboard.hpp"

#include "server/utils/storage.hpp"

namespace velmor::server::models {

std::optional<std::string_view> Shot::stable_id() const {
    if (!extra_fields || extra_fields->empty()) return std::nullopt;
    const boost::json::value* id = extra_fields->if_contains("id");
    if (!id || !id->is_string()) return std::nullopt;
    const boost::json::string& text = id->get_string();
    // Trimming narrows a view into the stored JSON string and copies nothing, so " s1 " yields
    // "s1" inside extra_fields.
    std::string_view trimmed = utils::storage::trim_white_space(std::string_view(text.data(), text.size()));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

const boost::json::value* Shot::storyboard_card_meta_value() const {
    if (!extra_fields || extra_fields->empty()) return nullptr;
    // Presence decides, not type: a null here ends the search, even when a later spelling holds an
    // object.
    if (const auto* card = extra_fields->if_contains("storyboard_card")) return card;
    if (const auto* card = extra_fields->if_contains("storyboardCard")) return card;
    const boost::json::value* meta = extra_fields->if_contains("meta");
    if (!meta || !meta->is_object()) return nullptr;
    const boost::json::object& inner = meta->get_object();
    if (const auto* card = inner.if_contains("storyboard_card")) return card;
    return inner.if_contains("storyboardCard");
}

std::optional<std::string_view> Shot::storyboard_card_id() const {
    const boost::json::value* card = storyboard_card_meta_value();
    if (!card || !card->is_object()) return std::nullopt;
    return stable_id();
}

}  // namespace velmor::server::models
