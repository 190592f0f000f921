/*
 * Checks how the storyboard contracts are read, completed, validated and queried, starting from
 * the JSON and Markdown texts embedded in the program. Most failure tests take the embedded text,
 * change one thing through card_with or broll_with, load the result and compare the message caught
 * by violation_of. Loading the card contract has stages that the tests keep apart: json::read
 * checks kinds and presence, then the loader fills the directives from the rules text and checks
 * the values. The resolver tests use the shared loaded contract, so they depend on the embedded
 * values, and changing an embedded file means changing the numbers and texts expected here.
 */
#include "server/storyboard_contract.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

#include "assets/assets.hpp"

using namespace velmor::server::storyboard_contract;
namespace json = velmor::json;
namespace bj = boost::json;

namespace {

// These functions return views that own nothing, so they rely on the embedded asset bytes staying
// in place for the whole run.
std::string_view card_text() { return velmor::assets::get("contracts/storyboard_card_contract.json"); }
std::string_view broll_text() { return velmor::assets::get("contracts/storyboard_broll_contract.json"); }
std::string_view rules_text() { return velmor::assets::get("contracts/storyboard_preset_rules.md"); }

// The embedded card contract with one change applied, as text.
std::string card_with(const std::function<void(bj::object&)>& change) {
    // The edit is made on the parsed value and not on the text, so the result is always
    // well-formed JSON; malformed texts have to be built by hand.
    bj::value v = json::parse(card_text());
    change(v.as_object());
    return json::write_in_order(v);
}

std::string broll_with(const std::function<void(bj::object&)>& change) {
    bj::value v = json::parse(broll_text());
    change(v.as_object());
    return json::write_in_order(v);
}

// Returns the message of a ContractViolation, or the marker "(loaded)" when nothing was thrown.
// The marker contains none of the expected messages, so a load that wrongly succeeds fails the
// search in the calling test. Other exception types pass through and fail the test by themselves.
std::string violation_of(const std::function<void()>& load) {
    try {
        load();
    } catch (const ContractViolation& e) {
        return e.what();
    }
    return "(loaded)";
}

// The list must already exist and hold more than `i` objects. A missing key would be inserted as
// null and then make as_array throw. The result refers into `c`, so assigning to it edits the
// contract.
bj::object& preset(bj::object& c, const char* list, std::size_t i) { return c[list].as_array()[i].as_object(); }

}  // namespace

TEST(StoryboardCardContract, EmbeddedTextReadsWithUnreadKeysSkippedAndDirectivesEmpty) {
    // Counts bytes, not characters, so each Chinese character in the text adds several. Any edit
    // that alters the length of the embedded contract has to update this number.
    EXPECT_EQ(card_text().size(), 3535u);
    auto c = json::read<StoryboardCardContract>(card_text());
    EXPECT_EQ(c.contract_version, "2026-09-06.2");
    EXPECT_EQ(c.default_capacity_seconds, 15u);
    ASSERT_EQ(c.capacity_presets.size(), 2u);
    EXPECT_EQ(c.capacity_presets[1].label, "长叙事");
    EXPECT_EQ(c.capacity_presets[1].max_duration_seconds, 30u);
    EXPECT_EQ(c.capacity_presets[1].structured_shots.max, 11u);
    EXPECT_EQ(c.pacing_presets[0].average_shot_seconds, 2.0);  // written as 2
    EXPECT_EQ(c.dialogue_budget_ratio, 0.7);
    EXPECT_EQ(c.speech_rate_presets.size(), 4u);
    EXPECT_EQ(c.framed_character_limit_presets[2].max_characters, 0u);
    EXPECT_FALSE(c.film_genre_presets[1].dialogue_driven);
    EXPECT_EQ(c.target_storyboard_count.max, 30u);
    EXPECT_EQ(c.user_visible_warning_codes.front(), "target_count_deviation");
    EXPECT_EQ(c.user_visible_warning_codes.back(), "plan_underfilled");
    // Reading alone does not consult the rules text, so the directives keep their empty default
    // until the loader fills them.
    for (const auto& p : c.silent_shot_density_presets) EXPECT_EQ(p.directive, "") << p.id;
    for (const auto& p : c.framed_character_limit_presets) EXPECT_EQ(p.directive, "") << p.id;
    // The joined text is empty only if both directives are, which makes one comparison enough.
    for (const auto& p : c.plan_fill_tier_presets) EXPECT_EQ(p.boundary_directive + p.minimum_directive, "");
}

TEST(StoryboardCardContract, ReadersCheckKindsAndPresence) {
    struct Case {
        const char* what;
        std::function<void(bj::object&)> change;
        const char* error;  // part of the read error
    };
    const std::vector<Case> cases = {
        {"missing warnings", [](bj::object& c) { c.erase("userVisibleWarningCodes"); },
         "missing field `userVisibleWarningCodes`"},
        {"first missing named",
         [](bj::object& c) {
             // Two fields are removed to fix which one is reported. The answer is
             // dialogueBudgetRatio although it is erased second, so the order of removal plays no
             // part.
             c.erase("userVisibleWarningCodes");
             c.erase("dialogueBudgetRatio");
         },
         "missing field `dialogueBudgetRatio`"},
        {"key case differs",
         [](bj::object& c) {
             c["DefaultPacingId"] = c["defaultPacingId"];
             c.erase("defaultPacingId");
         },
         "missing field `defaultPacingId`"},
        {"null list", [](bj::object& c) { c["capacityPresets"] = nullptr; }, "expected a sequence"},
        {"fractional count", [](bj::object& c) { preset(c, "pacingPresets", 0)["maxShotSeconds"] = 4.0; },
         "maxShotSeconds"},
        {"negative count", [](bj::object& c) { c["defaultCapacitySeconds"] = -1; }, "defaultCapacitySeconds"},
        {"mistyped directive", [](bj::object& c) { preset(c, "silentShotDensityPresets", 0)["directive"] = 5; },
         "expected a string"},
        {"flag as text", [](bj::object& c) { preset(c, "filmGenrePresets", 0)["dialogueDriven"] = "true"; },
         "expected a boolean"},
        {"framed preset without maxCharacters",
         [](bj::object& c) { preset(c, "framedCharacterLimitPresets", 0).erase("maxCharacters"); },
         "missing field `maxCharacters`"},
        {"duplicate key", nullptr, "duplicate field `contractVersion`"},
        {"not an object", nullptr, "expected struct StoryboardCardContract"},
    };
    for (const auto& c : cases) {
        std::string text;
        // Rows without a change need a text that editing an object cannot give: an object holds a
        // key once, and the last row is not an object at all.
        if (c.change) text = card_with(c.change);
        else if (std::string_view(c.what) == "duplicate key")
            text = std::string("{\"contractVersion\":\"a\",") + std::string(card_text().substr(1));
        else text = "\"contract\"";
        // The rules text is the unmodified one, so the error can only come from the changed
        // contract.
        std::string error = violation_of([&] { load_storyboard_card_contract(text, rules_text()); });
        EXPECT_TRUE(error.starts_with("storyboard card contract must be valid JSON: ")) << c.what << ": " << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        // Read errors also carry a position, which separates them from broken value rules reported
        // after a successful read.
        EXPECT_NE(error.find(" at line "), std::string::npos) << c.what << ": " << error;
    }
    // Defaulted directives may be left out; trailing white space is allowed, anything else is not.
    std::string lean = card_with([](bj::object& c) {
        for (auto& p : c["planFillTierPresets"].as_array()) {
            auto& o = p.as_object();
            // Rebuilds each tier with just its id and label. The right side copies both values
            // before the assignment discards the old object.
            o = bj::object{{"id", o["id"]}, {"label", o["label"]}};
        }
    });
    EXPECT_NO_THROW(load_storyboard_card_contract(lean + " \t\r\n", rules_text()));
    // Uses the text that has just loaded, so the extra `x` is the only possible cause of the
    // refusal.
    EXPECT_NE(violation_of([&] { load_storyboard_card_contract(lean + " x", rules_text()); }), "(loaded)");
}

// The rules text wins even when it has nothing to say: the first tier's minimumDirective is given
// in the JSON here and still ends up empty, because the rules hold no text for it.
TEST(StoryboardCardContract, LoaderFillsDirectivesFromTheRulesOverWhatTheTextGives) {
    std::string text = card_with([](bj::object& c) {
        preset(c, "silentShotDensityPresets", 1)["directive"] = "from the document";
        preset(c, "planFillTierPresets", 0)["minimumDirective"] = "from the document";
    });
    auto c = load_storyboard_card_contract(text, rules_text());
    EXPECT_EQ(c.silent_shot_density_presets[1].directive,
              "可省略的无对白镜头控制在每 5 个镜头至多 1 个，优先让反应画面承接来源已有的话语；必要纯动作不受此比例限制，不新增话语。");
    EXPECT_EQ(c.plan_fill_tier_presets[0].minimum_directive, "");
    EXPECT_EQ(c.plan_fill_tier_presets[0].boundary_directive, "");
    // The placeholders in double braces must survive loading unchanged; the loader does not put
    // numbers in their place.
    EXPECT_NE(c.plan_fill_tier_presets[1].boundary_directive.find("{{PLANNING_MAX_SECONDS}}"), std::string::npos);
    EXPECT_NE(c.plan_fill_tier_presets[1].minimum_directive.find("{{PLANNING_MIN_SECONDS}}"), std::string::npos);
}

// Each row breaks one value rule while the JSON stays readable, so the message has to come from
// the checks that follow reading.
TEST(StoryboardCardContract, LoaderRefusesAContractThatBreaksItsRules) {
    struct Case {
        const char* what;
        std::function<void(bj::object&)> change;
        const char* condition;
    };
    auto set = [](const char* list, std::size_t i, const char* key, bj::value v) {
        // Captures by copy because the returned function runs after `set` has ended. The pointers
        // are copied too, which works because the callers pass string literals.
        return [=](bj::object& c) { preset(c, list, i)[key] = v; };
    };
    // Two rows depend on values in the embedded text. The second capacity lasts 25 seconds, so a
    // maximum of 20 is too small, and changing its duration to 15 collides with the first. Labels
    // are compared after trimming, so ` 默认 ` repeats `默认`.
    const std::vector<Case> cases = {
        {"no capacities", [](bj::object& c) { c["capacityPresets"] = bj::array{}; }, "capacityPresets must not be empty"},
        {"repeated duration", set("capacityPresets", 1, "durationSeconds", 15), "durationSeconds must be unique"},
        {"blank label", set("capacityPresets", 0, "label", " "), "label must not be blank"},
        {"repeated trimmed label", set("capacityPresets", 1, "label", " 默认 "), "label must be unique"},
        {"max below duration", set("capacityPresets", 1, "maxDurationSeconds", 20), "maxDurationSeconds"},
        {"hard shots", [](bj::object& c) { preset(c, "capacityPresets", 0)["structuredShots"].as_object()["policy"] = "hard"; },
         "structuredShots policy"},
        {"unlisted capacity", [](bj::object& c) { c["defaultCapacitySeconds"] = 20; }, "defaultCapacitySeconds"},
        {"unlisted pacing", [](bj::object& c) { c["defaultPacingId"] = "Standard"; }, "defaultPacingId"},
        {"zero speech rate", set("speechRatePresets", 0, "charsPerSecond", 0), "charsPerSecond"},
        {"ratio zero", [](bj::object& c) { c["dialogueBudgetRatio"] = 0; }, "dialogueBudgetRatio"},
        {"ratio above one", [](bj::object& c) { c["dialogueBudgetRatio"] = 1.01; }, "dialogueBudgetRatio"},
        {"blank range", set("pacingPresets", 2, "averageShotRange", ""), "averageShotRange"},
        {"blank silent label", set("silentShotDensityPresets", 3, "label", "\t"), "silent shot density label"},
        // An unlisted default resolves to the first preset, whose directive is not blank.
        {"unlisted silent default", [](bj::object& c) { c["defaultSilentShotDensityId"] = "none"; },
         "default silent shot density preset must have a blank directive"},
        {"unlisted framed default", [](bj::object& c) { c["defaultFramedCharacterLimitId"] = "max4"; },
         "defaultFramedCharacterLimitId"},
        {"hard target", [](bj::object& c) { c["targetStoryboardCount"].as_object()["policy"] = "strict"; },
         "targetStoryboardCount policy"},
        {"target max below min", [](bj::object& c) { c["targetStoryboardCount"].as_object()["max"] = 2; },
         "targetStoryboardCount max"},
        {"blank version", [](bj::object& c) { c["contractVersion"] = " "; }, "contractVersion"},
        {"no warnings", [](bj::object& c) { c["userVisibleWarningCodes"] = bj::array{}; }, "userVisibleWarningCodes"},
    };
    for (const auto& c : cases) {
        std::string error = violation_of([&] { load_storyboard_card_contract(card_with(c.change), rules_text()); });
        EXPECT_NE(error.find(c.condition), std::string::npos) << c.what << ": " << error;
    }
    // The default presets must stay without a directive.
    std::string rules = std::string(rules_text()) + "\n## framedCharacterLimitPresets.unlimited.directive\n不限。\n";
    EXPECT_NE(violation_of([&] { load_storyboard_card_contract(card_text(), rules); })
                  .find("default framed character limit preset"),
              std::string::npos);
}

TEST(StoryboardCardContract, ResolversFallBackToTheDefaults) {
    const auto& c = storyboard_card_contract();
    // Compares addresses: repeated calls must return the same object, not an equal copy.
    EXPECT_EQ(&c, &storyboard_card_contract());

    struct Pacing {
        std::optional<std::string_view> id;
        const char* expected;
    };
    // Ids are trimmed but stay case sensitive. ` relaxed ` finds its preset, while `Relaxed` and
    // the unknown `slow` both end at the default without an error.
    for (auto [id, expected] : std::initializer_list<Pacing>{
             {std::nullopt, "standard"}, {" relaxed ", "relaxed"}, {"Relaxed", "standard"}, {"slow", "standard"}}) {
        EXPECT_EQ(c.resolve_pacing_preset(id).id, expected) << id.value_or("(none)");
    }
    const auto& standard = c.resolve_pacing_preset(std::nullopt);
    EXPECT_EQ(standard.average_shot_seconds, 3.5);
    EXPECT_EQ(standard.average_shot_range, "3-4");
    EXPECT_EQ(standard.max_shot_seconds, 6u);

    EXPECT_EQ(c.resolve_speech_rate_preset(std::nullopt).chars_per_second, 5u);
    EXPECT_EQ(c.resolve_speech_rate_preset("r3").chars_per_second, 3u);

    const auto& unlimited = c.resolve_framed_character_limit_preset(std::nullopt);
    EXPECT_EQ(unlimited.id, "unlimited");
    EXPECT_EQ(unlimited.max_characters, 0u);
    EXPECT_EQ(unlimited.directive, "");
    EXPECT_NE(c.resolve_framed_character_limit_preset("max2").directive.find("不超过 2 位"), std::string::npos);
    EXPECT_NE(c.resolve_framed_character_limit_preset("max3").directive.find("不超过 3 位"), std::string::npos);

    // `auto` and no id at all both give an empty directive, which matches the loader's rule that
    // the default preset carries none.
    EXPECT_EQ(c.resolve_silent_shot_density_preset("auto").directive, "");
    EXPECT_EQ(c.resolve_silent_shot_density_preset(std::nullopt).directive, "");
    EXPECT_NE(c.resolve_silent_shot_density_preset("fewer").directive.find("每 5 个镜头至多 1 个"), std::string::npos);

    // Unlike the other resolvers, this one does not replace an unknown value with the default. It
    // returns either a pointer to a preset or an error text, so callers must look at which
    // alternative they hold.
    auto capacity = [&](std::optional<std::uint32_t> s) { return c.resolve_capacity_preset(s); };
    ASSERT_TRUE(std::holds_alternative<const StoryboardCapacityPreset*>(capacity(std::nullopt)));
    const auto* def = std::get<const StoryboardCapacityPreset*>(capacity(std::nullopt));
    EXPECT_EQ(def->label, "默认");
    EXPECT_EQ(def->max_duration_seconds, 15u);
    EXPECT_EQ(def->structured_shots.min, 4u);
    EXPECT_EQ(def->structured_shots.max, 7u);
    EXPECT_EQ(std::get<const StoryboardCapacityPreset*>(capacity(25))->label, "长叙事");
    // Only a missing value means the default; 0 is a value and is refused. 30 is refused too,
    // although it is the second preset's maximum duration, because the lookup goes by the preset's
    // own length of 15 or 25.
    for (std::uint32_t s : {0u, 30u}) {
        ASSERT_TRUE(std::holds_alternative<std::string>(capacity(s)));
        EXPECT_EQ(std::get<std::string>(capacity(s)), "storyboard_capacity_seconds must be one of: 15, 25");
    }

    EXPECT_TRUE(c.has_plan_fill_tier("standard"));
    EXPECT_TRUE(c.has_plan_fill_tier("compact"));
    // Tier ids must match exactly: the trailing blank is not trimmed here, in contrast to the
    // pacing lookup.
    EXPECT_FALSE(c.has_plan_fill_tier("compact "));
    EXPECT_FALSE(c.has_plan_fill_tier(""));
    EXPECT_NE(c.plan_fill_tier_presets[1].boundary_directive, "");
    EXPECT_EQ(c.plan_fill_tier_presets[0].boundary_directive, "");
}

// With an empty list there is no preset to refer to, so the resolvers end the process.
// EXPECT_DEATH runs each call in a child process and matches the text against its error output,
// which lets the test go on.
TEST(StoryboardCardContract, ResolversStopOnAnEmptyList) {
    StoryboardCardContract empty;
    EXPECT_DEATH(empty.resolve_pacing_preset(std::nullopt), "default storyboard pacing preset must exist");
    EXPECT_DEATH(empty.resolve_speech_rate_preset("r5"), "at least one speech rate preset");
    EXPECT_DEATH(empty.resolve_silent_shot_density_preset(std::nullopt), "at least one silent shot density preset");
    EXPECT_DEATH(empty.resolve_framed_character_limit_preset(std::nullopt),
                 "at least one framed character limit preset");
    // Neither the key nor the default: the first preset.
    StoryboardCardContract c;
    // The fallback has three steps: the given id, the default id, then the first entry. Neither
    // `zzz` nor `missing` is listed, so preset `a` is returned.
    c.speech_rate_presets = {{"a", "A", 3}, {"b", "B", 4}};
    c.default_speech_rate_id = "missing";
    EXPECT_EQ(c.resolve_speech_rate_preset("zzz").id, "a");
}

TEST(StoryboardPresetRules, SectionsAreFoundByExactHeading) {
    // A lookup without a rule gives an empty string and not an error, so a mistyped name looks the
    // same as a preset that has no directive.
    EXPECT_EQ(storyboard_preset_rule("filmGenrePresets", "drama", "cardDirective"), "");
    EXPECT_EQ(storyboard_preset_rule("planFillTierPresets", "standard", "boundaryDirective"), "");
    EXPECT_EQ(storyboard_preset_rule("planFillTierPresets", "compact", "minimumDirective"),
              "一段与前后都无法合并，或合并后会超出上限时，就让它低于 {{PLANNING_MIN_SECONDS}} 秒，不要为了凑时长而合并。");
    EXPECT_EQ(storyboard_preset_rule("silentShotDensityPresets", "minimal", "directive"),
              "有话语可承载时，本段不安排可省略的无对白镜头，优先让反应和插入画面承接来源已有的话语。没有来源话语可用时保留纯动作，不新增对白、旁白、心声或画外音。");
    EXPECT_EQ(storyboard_preset_rule("silentShotDensityPresets", "more", "directive"),
              "可省略的无对白镜头可以放到每 3 个镜头 1 个，用于情绪落地或交代空间；这是上限偏好而非必需数量，不挤占已有话语与必要动作的时间。");
    EXPECT_NE(storyboard_preset_rule("filmGenrePresets", "attitude_ad", "cardDirective"), "");
    // The three parts are joined into the heading as given. A different letter case or a leading
    // blank therefore finds nothing, even where the preset lookup would have trimmed the id.
    EXPECT_EQ(storyboard_preset_rule("filmGenrePresets", "Attitude_ad", "cardDirective"), "");
    EXPECT_EQ(storyboard_preset_rule("silentShotDensityPresets", " minimal", "directive"), "");
    // The last section runs to the end; a body stops at the next heading.
    EXPECT_EQ(preset_rule_in("## a.b.c\n one \n## a.b.d\ntwo\n", "a", "b", "c"), "one");
    EXPECT_EQ(preset_rule_in("## a.b.c\n one \n## a.b.d\ntwo\n", "a", "b", "d"), "two");
    EXPECT_TRUE(rules_text().ends_with("\n"));
}

TEST(StoryboardCardContract, RecordsRoundTripThroughTheirJsonForm) {
    const auto& c = storyboard_card_contract();
    // Written texts are compared instead of the records, which covers each field in the JSON form
    // with one comparison.
    std::string written = json::write(c);
    auto again = json::read<StoryboardCardContract>(written);
    EXPECT_EQ(json::write(again), written);
    // Directives are set by the loader, so this confirms that the written form carries them and a
    // second read needs no rules text.
    EXPECT_EQ(again.framed_character_limit_presets[0].directive, c.framed_character_limit_presets[0].directive);
    const auto& b = storyboard_broll_contract();
    EXPECT_EQ(json::write(json::read<StoryboardBrollContract>(json::write(b))), json::write(b));
}

TEST(StoryboardBrollContract, EmbeddedContractAndItsChecks) {
    const auto& b = storyboard_broll_contract();
    EXPECT_EQ(b.contract_version, "2026-08-31.1");
    EXPECT_EQ(b.default_mode, "auto");
    EXPECT_EQ(b.min_generated_shots, 2u);
    ASSERT_EQ(b.modes.size(), 6u);
    EXPECT_EQ(b.modes[5].id, "transition");
    EXPECT_EQ(b.modes[3].description, "聚焦道具、手部、表情、屏幕和关键线索");
    EXPECT_TRUE(b.has_mode("detail"));
    EXPECT_FALSE(b.has_mode(" detail"));

    struct Case {
        std::function<void(bj::object&)> change;
        const char* error;
    };
    // The last row fails while reading and so has the JSON prefix; the others read well and break
    // a value rule. Mode ids are compared after trimming, which makes ` auto ` a repeat of the
    // existing `auto`, but defaultMode must match in letter case.
    const std::vector<Case> cases = {
        {[](bj::object& c) { c["minGeneratedShots"] = 1; }, "minGeneratedShots must be at least 2"},
        {[](bj::object& c) { c["modes"] = bj::array{}; }, "modes must not be empty"},
        {[](bj::object& c) { c["modes"].as_array()[1].as_object()["id"] = " auto "; }, "mode id must be unique"},
        {[](bj::object& c) { c["modes"].as_array()[2].as_object()["description"] = ""; }, "mode description"},
        {[](bj::object& c) { c["defaultMode"] = "Auto"; }, "defaultMode must name a mode"},
        {[](bj::object& c) { c.erase("modes"); }, "storyboard B-roll contract must be valid JSON: missing field `modes`"},
    };
    for (const auto& c : cases) {
        // The B-roll loader takes only the contract text, as it has no directives to fill from the
        // rules.
        std::string error = violation_of([&] { load_storyboard_broll_contract(broll_with(c.change)); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}
