/*
 * Pins the built-in prompt texts from three sides: which placeholders each registered text holds,
 * which openings and phrases chosen texts contain, and what comes out when templates are filled.
 * The placeholder names found in a text also drive the sample filling, so that part follows the
 * texts by itself, while the other expectations are literal strings. Rewording a prompt or adding
 * a placeholder or a record therefore means changing the matching expectation here. Nested prompts
 * are built from the inside out, because the result of one rendering is the value put into the
 * next.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "server/prompt_registry.hpp"
#include "server/storyboard_contract.hpp"

using namespace velmor::server::prompt_registry;

namespace {

// Collects the distinct placeholders of a text, braces included, so the results can serve directly
// as replacement keys. A placeholder used twice appears once. Only capitals, digits and
// underscores count between the braces: {{STEPS}} matches, while a name with lower-case or Chinese
// characters does not.
std::set<std::string> placeholders_in(std::string_view text) {
    std::set<std::string> out;
    // Static, so the pattern is compiled on the first call and reused by later ones.
    static const std::regex re(R"(\{\{[A-Z0-9_]+\}\})");
    // The regex iterator takes std::string iterators and keeps referring to the characters, so the
    // view is copied into a string that outlives the loop.
    std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

// Sample values, one per placeholder, so that a filled text shows each of them.
Replacements sample_values(const std::set<std::string>& names, std::vector<std::string>& storage) {
    // The caller reuses one vector for several prompts, so values left from the previous one must
    // go first; the test later expects each stored value in the output.
    storage.clear();
    // Reserving the full count keeps the strings from moving while more are added. Without it a
    // reallocation could invalidate anything in pairs that refers to an earlier element, which is
    // also why the storage belongs to the caller.
    storage.reserve(names.size());
    Replacements pairs;
    for (const auto& n : names) {
        // Drops the two braces at each end: "{{STEPS}}" has 9 characters, so substr(2, 5) gives
        // "STEPS" and the value becomes "<STEPS value>". Each value carries its own name, so a
        // mixed-up replacement cannot pass for another.
        storage.push_back("<" + n.substr(2, n.size() - 4) + " value>");
        pairs.emplace_back(n, storage.back());
    }
    return pairs;
}

// The card prompt as its builder assembles it: timing rules into the card-generation rules,
// then those into the card template.
std::string card_prompt(const PromptSpec& spec) {
    const auto& c = velmor::server::storyboard_contract::storyboard_card_contract();
    // No pacing preset is named here, so the shot range comes from whatever the contract resolves
    // for an absent choice.
    const auto& pacing = c.resolve_pacing_preset(std::nullopt);
    // The timing rules have placeholders of their own and are filled before they become a value
    // themselves. The seconds per shot and the maximum duration are passed again below, because
    // the generation rules use those names too.
    std::string timing = render_prompt_template(spec, card_timing_rules_text(),
                                                {{"{{SPEECH_RATE}}", "5"},
                                                 {"{{ASL_SECONDS}}", "3.5"},
                                                 {"{{MAX_DURATION_SECONDS}}", "15"}});
    std::string rules = render_prompt_template(
        spec, card_generation_rules_text(),
        {{"{{SHARED_RULES}}", "## 共享规则"},
         {"{{DURATION_SECONDS}}", "15"},
         {"{{MAX_DURATION_SECONDS}}", "15"},
         {"{{ASL_SECONDS}}", "3.5"},
         {"{{ASL_RANGE}}", pacing.average_shot_range},
         {"{{MAX_SHOT_SECONDS}}", "6"},
         {"{{SILENT_SHOT_DENSITY}}", c.resolve_silent_shot_density_preset("fewer").directive},
         {"{{FILM_GENRE}}", ""},
         {"{{FRAMED_CHARACTER_LIMIT}}", c.resolve_framed_character_limit_preset("max2").directive},
         {"{{TIMING_RULES}}", timing}});
    // The same spec is passed to all three renderings, but only this last step takes the text from
    // it; the two inner texts are shared by the plain and the tight prompt.
    return render_prompt_template(spec, prompt_text(spec), {{"{{GENERATION_RULES}}", rules}});
}

}  // namespace

// The table lists the records in registry order, so a new record needs a row at the same position
// as in builtin_prompt_specs(). The two rule texts that are not records of the table are checked
// separately at the end.
TEST(PromptTexts, EveryRecordHasItsTextWithExactlyItsPlaceholders) {
    struct Case {
        const PromptSpec* spec;
        std::set<std::string> placeholders;
    };
    const std::set<std::string> none;
    const std::set<std::string> review = {"{{SOURCE_FIDELITY_RULES}}", "{{STORY_REVIEW_RULES}}",
                                          "{{STORY_REVIEW_OUTPUT_GUARDS}}"};
    const std::set<std::string> skill = {"{{SKILL_ID}}", "{{ACCESS_HINT}}", "{{PROJECT_HINT}}",
                                         "{{PLAN_APPROVAL_HINT}}", "{{STEPS}}", "{{EXTRA_RULES}}"};
    const std::vector<Case> cases = {
        {&STORYBOARD_GENERATE_SHOTS, none},
        {&STORYBOARD_GENERATE_SHOTS_BASIC, none},
        {&STORYBOARD_REGENERATE_SHOT, none},
        {&STORYBOARD_START_FRAME_PROMPT, none},
        {&STORYBOARD_VIDEO_MOTION_PROMPT, none},
        {&STORYBOARD_REVIEW_SHOT_SEQUENCE, none},
        {&STORYBOARD_PRESENCE_AUDIT, none},
        {&STORYBOARD_VIDEO_PROMPT_REVIEW, none},
        {&STORYBOARD_SOURCE_FIDELITY, none},
        {&STORYBOARD_STORY_REVIEW_RULES, {"{{REPAIR_DIRECTIVE}}"}},
        {&STORYBOARD_STORY_REVIEW_OUTPUT_GUARDS, none},
        {&STORYBOARD_GENERATE_CARDS, {"{{GENERATION_RULES}}"}},
        {&STORYBOARD_GENERATE_CARDS_TIGHT, {"{{GENERATION_RULES}}"}},
        {&STORYBOARD_REVIEW_STORY, review},
        {&STORYBOARD_REVIEW_STORY_PRO_EDITS, review},
        {&STORYBOARD_REVIEW_SCENES, {"{{GENERATION_RULES}}"}},
        {&ASSET_EXTRACT, none},
        {&AGENT_CORE,
         {"{{CONTEXT_BLOCK}}", "{{PROJECT_ID}}", "{{ACCESS_RULE}}", "{{WEB_SEARCH_RULE}}", "{{PLAN_MODE_RULES}}",
          "{{WRITER_RULES}}"}},
        {&AGENT_PLANNER, none},
        {&AGENT_SKILL_WORKFLOW_V1, skill},
        {&AGENT_SKILL_WORKFLOW_V2, skill},
        {&AGENT_CREATIVE, none},
        {&AGENT_CREATIVE_MEDIA, none},
    };
    // Fatal on purpose: the loop indexes the registry with the table's positions, so a shorter
    // registry would be read past its end.
    ASSERT_EQ(cases.size(), builtin_prompt_specs().size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [spec, expected] = cases[i];
        // Compares addresses, so the registry must hold the named record itself at this position,
        // not an equal copy.
        EXPECT_EQ(spec, builtin_prompt_specs()[i]);
        std::string_view text = prompt_text(*spec);
        EXPECT_FALSE(text.empty()) << spec->id;
        // Set equality works both ways: a placeholder missing from the text fails, and so does one
        // that the table does not know.
        EXPECT_EQ(placeholders_in(text), expected) << spec->id;
        // The float literal matters: 0.7f and the double 0.7 are different values, and the
        // comparison is exact.
        EXPECT_EQ(spec->temperature, 0.7f);
        EXPECT_FALSE(spec->max_output_tokens);
    }
    // Both workflow versions carry the same text, which is why they share one placeholder set in
    // the table.
    EXPECT_EQ(prompt_text(AGENT_SKILL_WORKFLOW_V1), prompt_text(AGENT_SKILL_WORKFLOW_V2));
    EXPECT_EQ(placeholders_in(card_timing_rules_text()),
              (std::set<std::string>{"{{SPEECH_RATE}}", "{{ASL_SECONDS}}", "{{MAX_DURATION_SECONDS}}"}));
    EXPECT_EQ(placeholders_in(card_generation_rules_text()),
              (std::set<std::string>{"{{SHARED_RULES}}", "{{DURATION_SECONDS}}", "{{MAX_DURATION_SECONDS}}",
                                     "{{ASL_SECONDS}}", "{{ASL_RANGE}}", "{{MAX_SHOT_SECONDS}}",
                                     "{{SILENT_SHOT_DENSITY}}", "{{FILM_GENRE}}", "{{FRAMED_CHARACTER_LIMIT}}",
                                     "{{TIMING_RULES}}"}));
}

TEST(PromptTexts, TextsOpenAsTheirRecordsSay) {
    struct Case {
        const PromptSpec* spec;
        std::string_view opening;
    };
    for (auto [spec, opening] : std::initializer_list<Case>{
             {&AGENT_CORE, "你是 Velmor Studio 的 AI 智能体。"},
             {&AGENT_PLANNER, "你是 Velmor Agent 的规划器。"},
             {&STORYBOARD_SOURCE_FIDELITY, "## 来源忠实与命名\n"},
             {&STORYBOARD_STORY_REVIEW_RULES, "## 审查范围\n"},
             {&STORYBOARD_STORY_REVIEW_OUTPUT_GUARDS, "## 禁止输出字段\n"},
             {&STORYBOARD_REGENERATE_SHOT, "You rewrite a single storyboard shot"},
             {&STORYBOARD_GENERATE_SHOTS, "You are a professional storyboard designer and shot-blocking specialist"},
             {&STORYBOARD_GENERATE_SHOTS_BASIC, "You are a professional storyboard structure designer"},
             {&AGENT_SKILL_WORKFLOW_V1, "命中技能模板：{{SKILL_ID}}\n{{ACCESS_HINT}}\n上下文：{{PROJECT_HINT}}\n"},
             {&AGENT_CREATIVE_MEDIA, "你是创意素材的视觉分析助手。"},
             {&STORYBOARD_GENERATE_CARDS, "{{GENERATION_RULES}}\n"},
             {&STORYBOARD_GENERATE_CARDS_TIGHT,
              "紧凑节奏：短反应或简单动作可短至 1 秒，但不得压缩完整话语或必要动作。\n{{GENERATION_RULES}}\n"}}) {
        EXPECT_TRUE(prompt_text(*spec).starts_with(opening)) << spec->id;
    }
    // The plain card prompt is nothing but the filled rules and a newline. The later check that
    // the tight prompt ends with the plain one builds on this.
    EXPECT_EQ(prompt_text(STORYBOARD_GENERATE_CARDS), "{{GENERATION_RULES}}\n");
    EXPECT_NE(prompt_text(STORYBOARD_START_FRAME_PROMPT).find(R"({"visual_prompt":"..."})"), std::string::npos);
    EXPECT_NE(prompt_text(STORYBOARD_VIDEO_MOTION_PROMPT).find(R"({"video_prompt":"..."})"), std::string::npos);
    EXPECT_NE(prompt_text(STORYBOARD_REVIEW_SCENES).find(R"({"status":"pass","scene_replacements":[],"issues":[]})"),
              std::string::npos);
    // These braces are meant to stay in the text. The name contains Chinese characters, so
    // placeholders_in does not report it and the record counts as having no placeholders.
    EXPECT_NE(prompt_text(AGENT_CREATIVE).find("{{附件ID}}"), std::string::npos);
    std::string_view review = prompt_text(STORYBOARD_VIDEO_PROMPT_REVIEW);
    for (const char* code : {"physical_affordance_conflict", "scale_mismatch", "character_identity_conflict",
                             "scene_context_conflict", "style_drift", "camera_logic_conflict", "temporal_overload",
                             "ambiguous_reference", "static_video_prompt", "missing_global_context",
                             "missing_reference_guidance", "missing_action_emotion", "missing_blocking",
                             "missing_visual_atmosphere"}) {
        EXPECT_NE(review.find(code), std::string::npos) << code;
    }
}

TEST(PromptTexts, TemplatesRenderWithEveryPlaceholderFilled) {
    std::vector<std::string> storage;
    for (const PromptSpec* spec : {&AGENT_CORE, &AGENT_SKILL_WORKFLOW_V1, &AGENT_SKILL_WORKFLOW_V2}) {
        auto names = placeholders_in(prompt_text(*spec));
        // The names are read from the text being rendered, so the replacements fit it exactly and
        // a newly added placeholder is covered without a change here.
        auto out = render_prompt_template(*spec, prompt_text(*spec), sample_values(names, storage));
        for (const auto& v : storage) EXPECT_NE(out.find(v), std::string::npos) << spec->id << " " << v;
    }
    // Compares the whole output, so line breaks, blank lines and the fixed headings between the
    // values are pinned as well, not just the presence of the values.
    EXPECT_EQ(render_prompt_template(AGENT_SKILL_WORKFLOW_V2, prompt_text(AGENT_SKILL_WORKFLOW_V2),
                                     {{"{{SKILL_ID}}", "s"}, {"{{ACCESS_HINT}}", "a"}, {"{{PROJECT_HINT}}", "p"},
                                      {"{{PLAN_APPROVAL_HINT}}", "h"}, {"{{STEPS}}", "1. x"}, {"{{EXTRA_RULES}}", "r"}}),
              "命中技能模板：s\na\n上下文：p\nh\n\n执行步骤：\n1. x\n\n技能差量规则：\nr");

    // The story review, as its builder assembles it, for both repair directives.
    std::string guards = render_prompt_asset(STORYBOARD_STORY_REVIEW_OUTPUT_GUARDS,
                                             prompt_text(STORYBOARD_STORY_REVIEW_OUTPUT_GUARDS));
    std::string shared = render_prompt_asset(STORYBOARD_SOURCE_FIDELITY, prompt_text(STORYBOARD_SOURCE_FIDELITY));
    // Each review prompt is paired with its own repair directive. The guards and fidelity rules
    // are the same for both and are rendered once before the loop.
    for (auto [spec, directive] : {std::pair{&STORYBOARD_REVIEW_STORY, STORY_REVIEW_REPAIR_DIRECTIVE},
                                   std::pair{&STORYBOARD_REVIEW_STORY_PRO_EDITS, STORY_REVIEW_EDIT_REPAIR_DIRECTIVE}}) {
        std::string rules = render_prompt_template(STORYBOARD_STORY_REVIEW_RULES,
                                                   prompt_text(STORYBOARD_STORY_REVIEW_RULES),
                                                   {{"{{REPAIR_DIRECTIVE}}", directive}});
        EXPECT_NE(rules.find(directive), std::string::npos);
        std::string out = render_prompt_template(*spec, prompt_text(*spec),
                                                 {{"{{SOURCE_FIDELITY_RULES}}", shared},
                                                  {"{{STORY_REVIEW_RULES}}", rules},
                                                  {"{{STORY_REVIEW_OUTPUT_GUARDS}}", guards}});
        EXPECT_NE(out.find("## 来源忠实与命名"), std::string::npos) << spec->id;
        EXPECT_NE(out.find("## 禁止输出字段"), std::string::npos) << spec->id;
    }

    // The card prompts carry the whole filled generation text, the tight one behind its line.
    std::string plain = card_prompt(STORYBOARD_GENERATE_CARDS);
    std::string tight = card_prompt(STORYBOARD_GENERATE_CARDS_TIGHT);
    EXPECT_TRUE(tight.starts_with("紧凑节奏："));
    // Holds only if both prompts fill the shared rules identically and the tight template adds
    // nothing after them; its extra line may stand only in front.
    EXPECT_TRUE(tight.ends_with(plain));
    EXPECT_NE(plain.find("## 镜头时长与时间轴"), std::string::npos);
    EXPECT_NE(plain.find("不超过 2 位"), std::string::npos);
    EXPECT_NE(plain.find("每 5 个镜头至多 1 个"), std::string::npos);

    // The scene review is rendered as an asset and filled by its caller afterwards.
    std::string scenes = render_prompt_asset(STORYBOARD_REVIEW_SCENES, prompt_text(STORYBOARD_REVIEW_SCENES));
    EXPECT_NE(scenes.find("{{GENERATION_RULES}}"), std::string::npos);
}
