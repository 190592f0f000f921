// The storyboard card contract and the B-roll contract: the presets that storyboard generation
// offers (card capacity, pacing, speech rate, framed characters, silent shots, film genre,
// plan-fill tier, target card count, user-visible warnings) and the B-roll modes. Both are
// embedded JSON documents read once per process on first use, their directive texts filled
// from the embedded preset rules, and checked; a built-in document that fails to read or
// breaks a rule stops the process. The accessors are safe from any thread (the first caller
// loads, concurrent callers wait); the records are read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace velmor::server::storyboard_contract {

struct StoryboardStructuredShots {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    std::string policy;
};

struct StoryboardTargetCount {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    std::string policy;
};

struct StoryboardCapacityPreset {
    std::string label;
    std::uint32_t duration_seconds = 0;
    std::uint32_t max_duration_seconds = 0;
    StoryboardStructuredShots structured_shots;
};

struct StoryboardPacingPreset {
    std::string id;
    std::string label;
    double average_shot_seconds = 0;
    std::string average_shot_range;
    std::uint32_t max_shot_seconds = 0;
};

struct StoryboardSpeechRatePreset {
    std::string id;
    std::string label;
    std::uint32_t chars_per_second = 0;
};

struct StoryboardFramedCharacterLimitPreset {
    std::string id;
    std::string label;
    std::uint32_t max_characters = 0;  // 0: no limit
    std::string directive;
};

struct StoryboardSilentShotDensityPreset {
    std::string id;
    std::string label;
    std::string directive;
};

struct StoryboardFilmGenrePreset {
    std::string id;
    std::string label;
    bool dialogue_driven = false;
};

struct StoryboardPlanFillTierPreset {
    std::string id;
    std::string label;
    std::string boundary_directive;
    std::string minimum_directive;
};

struct StoryboardCardContract {
    std::string contract_version;
    std::uint32_t default_capacity_seconds = 0;
    std::vector<StoryboardCapacityPreset> capacity_presets;
    std::string default_pacing_id;
    std::vector<StoryboardPacingPreset> pacing_presets;
    std::string default_speech_rate_id;
    std::vector<StoryboardSpeechRatePreset> speech_rate_presets;
    double dialogue_budget_ratio = 0;
    std::string default_framed_character_limit_id;
    std::vector<StoryboardFramedCharacterLimitPreset> framed_character_limit_presets;
    std::string default_silent_shot_density_id;
    std::vector<StoryboardSilentShotDensityPreset> silent_shot_density_presets;
    std::string default_film_genre_id;
    std::vector<StoryboardFilmGenrePreset> film_genre_presets;
    std::string default_plan_fill_tier_id;
    std::vector<StoryboardPlanFillTierPreset> plan_fill_tier_presets;
    StoryboardTargetCount target_storyboard_count;
    std::vector<std::string> user_visible_warning_codes;

    // The preset for `seconds` (the default capacity when absent), or the error text
    // "storyboard_capacity_seconds must be one of: 15, 25" that callers answer with.
    std::variant<const StoryboardCapacityPreset*, std::string> resolve_capacity_preset(
        std::optional<std::uint32_t> seconds) const;
    // The preset whose id equals the trimmed id, else the list's default. Never fail for a
    // loaded contract.
    const StoryboardPacingPreset& resolve_pacing_preset(std::optional<std::string_view> id) const;
    const StoryboardSpeechRatePreset& resolve_speech_rate_preset(std::optional<std::string_view> id) const;
    const StoryboardSilentShotDensityPreset& resolve_silent_shot_density_preset(
        std::optional<std::string_view> id) const;
    const StoryboardFramedCharacterLimitPreset& resolve_framed_character_limit_preset(
        std::optional<std::string_view> id) const;
    // Exact comparison, no trimming.
    bool has_plan_fill_tier(std::string_view id) const;
};

struct StoryboardBrollMode {
    std::string id;
    std::string label;
    std::string description;
};

struct StoryboardBrollContract {
    std::string contract_version;
    std::string default_mode;
    std::uint32_t min_generated_shots = 0;
    std::vector<StoryboardBrollMode> modes;

    // Exact comparison, no trimming.
    bool has_mode(std::string_view id) const;
};

// The process-wide contracts, loaded on first use.
const StoryboardCardContract& storyboard_card_contract();
const StoryboardBrollContract& storyboard_broll_contract();

// The body of the section "## {group}.{id}.{field}" of the embedded preset rules, trimmed;
// empty when there is no such section.
std::string storyboard_preset_rule(std::string_view group, std::string_view id, std::string_view field);

// A contract document that cannot be read or breaks one of its rules. The accessors turn it
// into a stop of the process; the loaders below throw it so that the checks can be exercised.
struct ContractViolation : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads, fills and checks a card contract text against a preset rules text.
StoryboardCardContract load_storyboard_card_contract(std::string_view contract_text, std::string_view rules_text);
StoryboardBrollContract load_storyboard_broll_contract(std::string_view contract_text);
std::string preset_rule_in(std::string_view rules_text, std::string_view group, std::string_view id,
                           std::string_view field);

}  // namespace velmor::server::storyboard_contract

namespace velmor::json {

namespace storyboard_contract = velmor::server::storyboard_contract;

template <>
inline constexpr auto form<storyboard_contract::StoryboardStructuredShots> = record(
    field("min", &storyboard_contract::StoryboardStructuredShots::min), field("max", &storyboard_contract::StoryboardStructuredShots::max),
    field("policy", &storyboard_contract::StoryboardStructuredShots::policy));

template <>
inline constexpr auto form<storyboard_contract::StoryboardTargetCount> = record(
    field("min", &storyboard_contract::StoryboardTargetCount::min), field("max", &storyboard_contract::StoryboardTargetCount::max),
    field("policy", &storyboard_contract::StoryboardTargetCount::policy));

template <>
inline constexpr auto form<storyboard_contract::StoryboardCapacityPreset> = record(
    field("label", &storyboard_contract::StoryboardCapacityPreset::label),
    field("durationSeconds", &storyboard_contract::StoryboardCapacityPreset::duration_seconds),
    field("maxDurationSeconds", &storyboard_contract::StoryboardCapacityPreset::max_duration_seconds),
    field("structuredShots", &storyboard_contract::StoryboardCapacityPreset::structured_shots));

template <>
inline constexpr auto form<storyboard_contract::StoryboardPacingPreset> = record(
    field("id", &storyboard_contract::StoryboardPacingPreset::id), field("label", &storyboard_contract::StoryboardPacingPreset::label),
    field("averageShotSeconds", &storyboard_contract::StoryboardPacingPreset::average_shot_seconds),
    field("averageShotRange", &storyboard_contract::StoryboardPacingPreset::average_shot_range),
    field("maxShotSeconds", &storyboard_contract::StoryboardPacingPreset::max_shot_seconds));

template <>
inline constexpr auto form<storyboard_contract::StoryboardSpeechRatePreset> = record(
    field("id", &storyboard_contract::StoryboardSpeechRatePreset::id), field("label", &storyboard_contract::StoryboardSpeechRatePreset::label),
    field("charsPerSecond", &storyboard_contract::StoryboardSpeechRatePreset::chars_per_second));

template <>
inline constexpr auto form<storyboard_contract::StoryboardFramedCharacterLimitPreset> = record(
    field("id", &storyboard_contract::StoryboardFramedCharacterLimitPreset::id),
    field("label", &storyboard_contract::StoryboardFramedCharacterLimitPreset::label),
    field("maxCharacters", &storyboard_contract::StoryboardFramedCharacterLimitPreset::max_characters),
    field("directive", &storyboard_contract::StoryboardFramedCharacterLimitPreset::directive).or_default());

template <>
inline constexpr auto form<storyboard_contract::StoryboardSilentShotDensityPreset> = record(
    field("id", &storyboard_contract::StoryboardSilentShotDensityPreset::id),
    field("label", &storyboard_contract::StoryboardSilentShotDensityPreset::label),
    field("directive", &storyboard_contract::StoryboardSilentShotDensityPreset::directive).or_default());

template <>
inline constexpr auto form<storyboard_contract::StoryboardFilmGenrePreset> = record(
    field("id", &storyboard_contract::StoryboardFilmGenrePreset::id), field("label", &storyboard_contract::StoryboardFilmGenrePreset::label),
    field("dialogueDriven", &storyboard_contract::StoryboardFilmGenrePreset::dialogue_driven));

template <>
inline constexpr auto form<storyboard_contract::StoryboardPlanFillTierPreset> = record(
    field("id", &storyboard_contract::StoryboardPlanFillTierPreset::id), field("label", &storyboard_contract::StoryboardPlanFillTierPreset::label),
    field("boundaryDirective", &storyboard_contract::StoryboardPlanFillTierPreset::boundary_directive).or_default(),
    field("minimumDirective", &storyboard_contract::StoryboardPlanFillTierPreset::minimum_directive).or_default());

template <>
inline constexpr auto form<storyboard_contract::StoryboardCardContract> = record(
    field("contractVersion", &storyboard_contract::StoryboardCardContract::contract_version),
    field("defaultCapacitySeconds", &storyboard_contract::StoryboardCardContract::default_capacity_seconds),
    field("capacityPresets", &storyboard_contract::StoryboardCardContract::capacity_presets),
    field("defaultPacingId", &storyboard_contract::StoryboardCardContract::default_pacing_id),
    field("pacingPresets", &storyboard_contract::StoryboardCardContract::pacing_presets),
    field("defaultSpeechRateId", &storyboard_contract::StoryboardCardContract::default_speech_rate_id),
    field("speechRatePresets", &storyboard_contract::StoryboardCardContract::speech_rate_presets),
    field("dialogueBudgetRatio", &storyboard_contract::StoryboardCardContract::dialogue_budget_ratio),
    field("defaultFramedCharacterLimitId", &storyboard_contract::StoryboardCardContract::default_framed_character_limit_id),
    field("framedCharacterLimitPresets", &storyboard_contract::StoryboardCardContract::framed_character_limit_presets),
    field("defaultSilentShotDensityId", &storyboard_contract::StoryboardCardContract::default_silent_shot_density_id),
    field("silentShotDensityPresets", &storyboard_contract::StoryboardCardContract::silent_shot_density_presets),
    field("defaultFilmGenreId", &storyboard_contract::StoryboardCardContract::default_film_genre_id),
    field("filmGenrePresets", &storyboard_contract::StoryboardCardContract::film_genre_presets),
    field("defaultPlanFillTierId", &storyboard_contract::StoryboardCardContract::default_plan_fill_tier_id),
    field("planFillTierPresets", &storyboard_contract::StoryboardCardContract::plan_fill_tier_presets),
    field("targetStoryboardCount", &storyboard_contract::StoryboardCardContract::target_storyboard_count),
    field("userVisibleWarningCodes", &storyboard_contract::StoryboardCardContract::user_visible_warning_codes));

template <>
inline constexpr auto form<storyboard_contract::StoryboardBrollMode> = record(
    field("id", &storyboard_contract::StoryboardBrollMode::id), field("label", &storyboard_contract::StoryboardBrollMode::label),
    field("description", &storyboard_contract::StoryboardBrollMode::description));

template <>
inline constexpr auto form<storyboard_contract::StoryboardBrollContract> = record(
    field("contractVersion", &storyboard_contract::StoryboardBrollContract::contract_version),
    field("defaultMode", &storyboard_contract::StoryboardBrollContract::default_mode),
    field("minGeneratedShots", &storyboard_contract::StoryboardBrollContract::min_generated_shots),
    field("modes", &storyboard_contract::StoryboardBrollContract::modes));

}  // namespace velmor::json
