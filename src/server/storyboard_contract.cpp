/*
 * Loads, completes and checks the documents that steer storyboard generation, then answers lookups
 * in them. A card contract passes through three steps in a fixed order: JSON is read into records,
 * directive texts are filled in from the rules text, and the result is checked as a whole. The
 * B-roll contract has no directives and is only read and checked. Loaders report a bad document by
 * throwing ContractViolation, which the process-wide accessors turn into an abort. The resolve
 * methods lean on the checks: their own stop calls guard against contracts that did not go through
 * a loader.
 */
#include "server/storyboard_contract.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "assets/assets.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::storyboard_contract {

namespace {

constexpr std::string_view CARD_CONTRACT_ASSET = "contracts/storyboard_card_contract.json";
constexpr std::string_view BROLL_CONTRACT_ASSET = "contracts/storyboard_broll_contract.json";
constexpr std::string_view PRESET_RULES_ASSET = "contracts/storyboard_preset_rules.md";

using utils::storage::trim_white_space;

bool blank(std::string_view s) { return trim_white_space(s).empty(); }

// The built-in documents pass every rule, so reaching this is a build fault: stop at once
// rather than serve generation from a contract nobody checked.
[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    // abort runs no destructors or exit handlers, so the message has to be written out before this
    // point.
    std::abort();
}

void require(bool ok, const char* condition) {
    if (!ok) throw ContractViolation(std::string("storyboard card contract: ") + condition);
}

void require_broll(bool ok, const char* condition) {
    if (!ok) throw ContractViolation(std::string("storyboard B-roll contract: ") + condition);
}

// Works for every record type with an id member. The comparison is exact, so callers that accept
// loose input must trim it first.
template <class Preset>
bool has_id(const std::vector<Preset>& list, std::string_view id) {
    for (const auto& p : list)
        if (p.id == id) return true;
    return false;
}

// Exact match of the trimmed key, else the default id, else (when `first_fallback`) the first.
template <class Preset>
const Preset* find_preset(const std::vector<Preset>& list, std::optional<std::string_view> id,
                          std::string_view default_id, bool first_fallback) {
    // Only the requested id is trimmed, not the ids in the list: " slow " finds "slow". An absent
    // id becomes an empty key and so normally falls through to the default. The result points into
    // the list and lives only as long as the list is unchanged.
    std::string_view key = id ? trim_white_space(*id) : std::string_view{};
    for (const auto& p : list)
        if (p.id == key) return &p;
    for (const auto& p : list)
        if (p.id == default_id) return &p;
    if (first_fallback && !list.empty()) return &list.front();
    return nullptr;
}

// Throws at the first broken rule, so the order of the checks decides which message appears. It
// expects directives to be filled in already, because two rules look at their text.
void check_card_contract(const StoryboardCardContract& c) {
    require(!c.capacity_presets.empty(), "capacityPresets must not be empty");
    std::set<std::uint32_t> durations;
    std::set<std::string, std::less<>> labels;
    for (const auto& p : c.capacity_presets) {
        // insert reports false for a duplicate. Lookups return the first preset with a given
        // duration, so a second one could never be reached.
        require(durations.insert(p.duration_seconds).second, "capacity durationSeconds must be unique");
        require(!blank(p.label), "capacity label must not be blank");
        // Labels are compared trimmed, so "Short" and " Short " count as duplicates.
        require(labels.emplace(trim_white_space(p.label)).second, "capacity label must be unique");
        require(p.duration_seconds > 0, "capacity durationSeconds must be above 0");
        require(p.max_duration_seconds >= p.duration_seconds,
                "capacity maxDurationSeconds must not be below durationSeconds");
        require(p.structured_shots.policy == "soft", "structuredShots policy must be soft");
        require(p.structured_shots.min > 0, "structuredShots min must be above 0");
        require(p.structured_shots.max >= p.structured_shots.min, "structuredShots max must not be below min");
    }
    // Guarantees that a request without seconds finds a preset instead of getting the error text.
    require(durations.count(c.default_capacity_seconds) == 1,
            "defaultCapacitySeconds must be the durationSeconds of a capacity preset");

    require(!c.pacing_presets.empty(), "pacingPresets must not be empty");
    // The pacing lookup has no first-preset fallback, so an unknown default id would abort the
    // process on a later request. Checking it here reports the problem at load.
    require(has_id(c.pacing_presets, c.default_pacing_id), "defaultPacingId must name a pacing preset");
    for (const auto& p : c.pacing_presets) {
        require(!blank(p.id), "pacing id must not be blank");
        require(p.max_shot_seconds > 0, "pacing maxShotSeconds must be above 0");
    }

    require(!c.speech_rate_presets.empty(), "speechRatePresets must not be empty");
    for (const auto& p : c.speech_rate_presets) {
        require(!blank(p.id), "speech rate id must not be blank");
        require(p.chars_per_second > 0, "speech rate charsPerSecond must be above 0");
    }
    require(has_id(c.speech_rate_presets, c.default_speech_rate_id),
            "defaultSpeechRateId must name a speech rate preset");

    // The range excludes 0 and includes 1: 0.8 and 1 pass, 1.2 does not. A NaN would fail as well,
    // since its comparisons are false.
    require(c.dialogue_budget_ratio > 0 && c.dialogue_budget_ratio <= 1,
            "dialogueBudgetRatio must be above 0 and at most 1");

    for (const auto& p : c.pacing_presets) {
        require(p.average_shot_seconds > 0, "pacing averageShotSeconds must be above 0");
        require(!blank(p.average_shot_range), "pacing averageShotRange must not be blank");
    }

    require(!c.framed_character_limit_presets.empty(), "framedCharacterLimitPresets must not be empty");
    require(has_id(c.framed_character_limit_presets, c.default_framed_character_limit_id),
            "defaultFramedCharacterLimitId must name a framed character limit preset");
    // Goes through the same lookup that callers use with no id. The list must be known to be
    // non-empty by now, or the lookup would abort the process instead of throwing. The directive
    // tested is the one from the rules text, so adding a section for the default preset there
    // breaks this rule.
    require(blank(c.resolve_framed_character_limit_preset(std::nullopt).directive),
            "the default framed character limit preset must have a blank directive");

    require(!c.silent_shot_density_presets.empty(), "silentShotDensityPresets must not be empty");
    for (const auto& p : c.silent_shot_density_presets) {
        require(!blank(p.id), "silent shot density id must not be blank");
        require(!blank(p.label), "silent shot density label must not be blank");
    }
    // An unknown default id resolves to the first preset here, so that preset's directive is
    // tested before the default id itself is checked below.
    require(blank(c.resolve_silent_shot_density_preset(std::nullopt).directive),
            "the default silent shot density preset must have a blank directive");
    require(has_id(c.silent_shot_density_presets, c.default_silent_shot_density_id),
            "defaultSilentShotDensityId must name a silent shot density preset");

    require(c.target_storyboard_count.policy == "soft", "targetStoryboardCount policy must be soft");
    require(c.target_storyboard_count.min > 0, "targetStoryboardCount min must be above 0");
    require(c.target_storyboard_count.max >= c.target_storyboard_count.min,
            "targetStoryboardCount max must not be below min");

    require(!blank(c.contract_version), "contractVersion must not be blank");
    require(!c.user_visible_warning_codes.empty(), "userVisibleWarningCodes must not be empty");
}

void check_broll_contract(const StoryboardBrollContract& c) {
    require_broll(!blank(c.contract_version), "contractVersion must not be blank");
    require_broll(c.min_generated_shots >= 2, "minGeneratedShots must be at least 2");
    require_broll(!c.modes.empty(), "modes must not be empty");
    std::set<std::string, std::less<>> ids;
    for (const auto& m : c.modes) {
        require_broll(!blank(m.id), "mode id must not be blank");
        // Ids are compared trimmed here, so two modes cannot differ only in surrounding spaces.
        require_broll(ids.emplace(trim_white_space(m.id)).second, "mode id must be unique");
        require_broll(!blank(m.label), "mode label must not be blank");
        require_broll(!blank(m.description), "mode description must not be blank");
    }
    // has_mode does not trim, so the default must be spelled exactly like the id of the mode it
    // names.
    require_broll(c.has_mode(c.default_mode), "defaultMode must name a mode");
}

// Converts a JSON error into ContractViolation, with its path in the message, so callers have one
// exception type to handle for both unreadable and rule-breaking documents.
template <class T>
T read_document(std::string_view text, const char* failure) {
    try {
        return json::read<T>(text);
    } catch (const json::Error& e) {
        throw ContractViolation(std::string(failure) + ": " + e.with_path());
    }
}

// Runs inside the initializers of the static contracts. Were the violation to escape, the static
// would stay uninitialized and each later call would try the load again. Exceptions of other types
// pass through.
template <class Load>
auto load_or_stop(Load load) {
    try {
        return load();
    } catch (const ContractViolation& e) {
        stop(e.what());
    }
}

}  // namespace

// Matches the seconds exactly, without rounding to a near preset: with presets 15 and 25, a
// request for 20 gets the error text listing both. The list is built from the presets, so it
// follows the document. A returned pointer refers into this contract and must not outlive it.
std::variant<const StoryboardCapacityPreset*, std::string> StoryboardCardContract::resolve_capacity_preset(
    std::optional<std::uint32_t> seconds) const {
    std::uint32_t wanted = seconds.value_or(default_capacity_seconds);
    for (const auto& p : capacity_presets)
        if (p.duration_seconds == wanted) return &p;
    std::string error = "storyboard_capacity_seconds must be one of: ";
    for (std::size_t i = 0; i < capacity_presets.size(); ++i) {
        if (i) error += ", ";
        error += std::to_string(capacity_presets[i].duration_seconds);
    }
    return error;
}

const StoryboardPacingPreset& StoryboardCardContract::resolve_pacing_preset(std::optional<std::string_view> id) const {
    // The last argument is false, so an id that matches nothing can only fall back to the named
    // default, never to the first preset.
    const auto* p = find_preset(pacing_presets, id, default_pacing_id, false);
    if (!p) stop("default storyboard pacing preset must exist");
    return *p;
}

const StoryboardSpeechRatePreset& StoryboardCardContract::resolve_speech_rate_preset(
    std::optional<std::string_view> id) const {
    // An unknown id gives the default and an unknown default gives the first preset, so only an
    // empty list can produce null. The other two lookups below work the same way.
    const auto* p = find_preset(speech_rate_presets, id, default_speech_rate_id, true);
    if (!p) stop("storyboard contract must define at least one speech rate preset");
    return *p;
}

const StoryboardSilentShotDensityPreset& StoryboardCardContract::resolve_silent_shot_density_preset(
    std::optional<std::string_view> id) const {
    const auto* p = find_preset(silent_shot_density_presets, id, default_silent_shot_density_id, true);
    if (!p) stop("storyboard contract must define at least one silent shot density preset");
    return *p;
}

const StoryboardFramedCharacterLimitPreset& StoryboardCardContract::resolve_framed_character_limit_preset(
    std::optional<std::string_view> id) const {
    const auto* p = find_preset(framed_character_limit_presets, id, default_framed_character_limit_id, true);
    if (!p) stop("storyboard contract must define at least one framed character limit preset");
    return *p;
}

bool StoryboardCardContract::has_plan_fill_tier(std::string_view id) const { return has_id(plan_fill_tier_presets, id); }

bool StoryboardBrollContract::has_mode(std::string_view id) const { return has_id(modes, id); }

// Cuts one section out of the rules text. For group g, id a and field f, the text "## g.a.f", then
// "Keep calm.", a blank line and "## g.b.f" gives "Keep calm.". If a heading occurs twice, the
// first one is used.
std::string preset_rule_in(std::string_view rules_text, std::string_view group, std::string_view id,
                           std::string_view field) {
    std::string heading = "## ";
    // The closing newline makes the field name match whole, so asking for "min" does not stop at a
    // heading ending in "minimum". It also means that nothing, not even a space, may follow the
    // heading on its line.
    heading.append(group).append(".").append(id).append(".").append(field).append("\n");
    auto at = rules_text.find(heading);
    // A missing section gives the same empty string as a blank one, so callers cannot tell the two
    // apart.
    if (at == std::string_view::npos) return {};
    auto body = rules_text.substr(at + heading.size());
    auto end = body.find("\n## ");
    if (end != std::string_view::npos) body = body.substr(0, end);
    return std::string(trim_white_space(body));
}

std::string storyboard_preset_rule(std::string_view group, std::string_view id, std::string_view field) {
    return preset_rule_in(assets::get(PRESET_RULES_ASSET), group, id, field);
}

StoryboardCardContract load_storyboard_card_contract(std::string_view contract_text, std::string_view rules_text) {
    auto c = read_document<StoryboardCardContract>(contract_text, "storyboard card contract must be valid JSON");
    // Directives come only from the rules text: whatever a document carries is replaced.
    for (auto& p : c.silent_shot_density_presets)
        p.directive = preset_rule_in(rules_text, "silentShotDensityPresets", p.id, "directive");
    for (auto& p : c.framed_character_limit_presets)
        p.directive = preset_rule_in(rules_text, "framedCharacterLimitPresets", p.id, "directive");
    // A tier takes two separate sections, and one that is absent leaves its directive empty.
    for (auto& p : c.plan_fill_tier_presets) {
        p.boundary_directive = preset_rule_in(rules_text, "planFillTierPresets", p.id, "boundaryDirective");
        p.minimum_directive = preset_rule_in(rules_text, "planFillTierPresets", p.id, "minimumDirective");
    }
    // Must stay last: checked any earlier, the directive rules would see the document's own text
    // instead of the text that is kept.
    check_card_contract(c);
    return c;
}

StoryboardBrollContract load_storyboard_broll_contract(std::string_view contract_text) {
    auto c = read_document<StoryboardBrollContract>(contract_text, "storyboard B-roll contract must be valid JSON");
    check_broll_contract(c);
    return c;
}

// A function-local static is initialized once even when threads race to it. References and preset
// pointers taken from it stay valid while the program runs, so callers need not copy them.
const StoryboardCardContract& storyboard_card_contract() {
    static const StoryboardCardContract contract = load_or_stop([] {
        return load_storyboard_card_contract(assets::get(CARD_CONTRACT_ASSET), assets::get(PRESET_RULES_ASSET));
    });
    return contract;
}

// Loaded separately from the card contract, so using one does not read or check the other.
const StoryboardBrollContract& storyboard_broll_contract() {
    static const StoryboardBrollContract contract =
        load_or_stop([] { return load_storyboard_broll_contract(assets::get(BROLL_CONTRACT_ASSET)); });
    return contract;
}

}  // namespace velmor::server::storyboard_contract
