/*
 * Defines the constant prompt records and turns prompt text or chat messages into a trace that can
 * be written as one log line. Text goes through normalisation, optional placeholder filling,
 * trace_rendered_text and then log_prompt_trace, so the hash and sizes describe the final text and
 * not the stored one. Conversations go through trace_prompt_messages, which hashes the serialised
 * array and adds up one layer for each message; its two variants call it first and then overlay a
 * record's fields or collect tool names. The records and rule lists are constants, and each trace
 * is a separate value that owns its strings.
 */
#include "server/prompt_registry.hpp"

#include <openssl/evp.h>

#include <array>

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "assets/assets.hpp"
#include "json/json.hpp"
#include "server/logger.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::prompt_registry {

namespace {

using R = std::string_view;
using enum PromptToolPolicy;

// These arrays need static storage because a PromptSpec holds only a span into one of them. Some
// are shared: SHOT_RULES, CARD_RULES and SKILL_RULES each serve two records, so an edit there
// changes the traces of both.
constexpr R SHOT_RULES[] = {"shot_array", "asset_names", "presence", "continuity"};
constexpr R REGENERATE_RULES[] = {"shot_object", "asset_names", "presence", "continuity"};
constexpr R START_FRAME_RULES[] = {"visual_prompt", "asset_references", "opening_state"};
constexpr R MOTION_RULES[] = {"video_prompt", "dialogue_guard", "motion_semantics"};
constexpr R SEQUENCE_RULES[] = {"same_length", "allowed_fields", "dialogue_guard"};
constexpr R PRESENCE_RULES[] = {"source_grounding", "asset_name_filter"};
constexpr R VIDEO_REVIEW_RULES[] = {"local_heuristics", "reference_contract", "corrected_prompt_recheck"};
constexpr R SOURCE_FIDELITY_RULES[] = {"source_priority", "dialogue_guard", "asset_names"};
constexpr R STORY_REVIEW_RULES[] = {"source_priority", "dialogue_guard"};
constexpr R OUTPUT_GUARD_RULES[] = {"review_json"};
constexpr R CARD_RULES[] = {"story_block", "allowed_fields", "asset_names"};
constexpr R REVIEW_STORY_RULES[] = {"same_length", "visible_story_fields", "dialogue_guard"};
constexpr R PRO_EDIT_RULES[] = {"stable_targets", "expected_text", "visible_story_fields", "dialogue_guard"};
constexpr R SCENE_RULES[] = {"scene_targets", "replacement_structure"};
constexpr R ASSET_RULES[] = {"asset_arrays", "asset_names", "brief_descriptions"};
constexpr R CORE_RULES[] = {"tool_registry", "permission_gate", "frontend_feedback"};
constexpr R PLANNER_RULES[] = {"plan_steps", "risk", "confirmation", "rollback"};
constexpr R SKILL_RULES[] = {"skill_match", "tool_registry", "permission_gate"};
constexpr R CREATIVE_RULES[] = {"owned_media_ids", "route_capabilities", "draft_revision", "submission_identity"};
constexpr R CREATIVE_MEDIA_RULES[] = {"visual_evidence_only", "no_unread_audio_claims"};

// Fills the record by position, so the values must follow the member order of PromptSpec; two
// swapped string_view arguments would still compile. Each record built here has no output token
// limit and a temperature of 0.7.
constexpr PromptSpec spec(R id, R version, R asset, R task, R schema, std::span<const R> rules, R fallback, R domain,
                          PromptToolPolicy policy = None) {
    return PromptSpec{id, version, asset, task, schema, rules, fallback, domain, std::nullopt, 0.7f, policy};
}

// Records store their asset path below this root, while the two constants that follow hold
// complete names because they go to assets::get unchanged.
constexpr std::string_view ASSET_ROOT = "prompts/";
constexpr std::string_view CARD_GENERATION_RULES_ASSET = "prompts/v2/storyboard/card_generation_rules.md";
constexpr std::string_view CARD_TIMING_RULES_ASSET = "prompts/v2/storyboard/card_timing_rules.md";

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. A three-byte
// Chinese character has one lead byte and two continuation bytes, so it adds 1. The encoding is
// not validated.
std::uint64_t code_points(std::string_view text) {
    std::uint64_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Rounds up at four characters a token: 0 gives 0, 1 to 4 give 1, and 5 gives (5 + 3) / 4 = 2. It
// is a rough size, not the count of a model's tokenizer.
std::uint64_t estimate_tokens(std::uint64_t chars) { return (chars + 3) / 4; }

std::string compact_json(const boost::json::value& value) { return json::write(value); }

// The text a chat message carries, whatever shape its content has.
std::string message_text(const boost::json::value* content) {
    if (!content) return {};
    // A string "text" wins over a string "content", and neither is searched any deeper, so an
    // object that has only nested arrays or objects gives an empty text.
    auto text_of_object = [](const boost::json::object& o) -> std::string {
        if (const auto* t = o.if_contains("text"); t && t->is_string()) return std::string(t->get_string());
        if (const auto* c = o.if_contains("content"); c && c->is_string()) return std::string(c->get_string());
        return {};
    };
    if (content->is_string()) return std::string(content->get_string());
    if (content->is_object()) return text_of_object(content->get_object());
    // Array parts are joined with no separator: "ab" followed by {"text":"cd"} gives "abcd". Parts
    // that are neither strings nor objects add nothing.
    std::string out;
    if (content->is_array()) {
        for (const auto& part : content->get_array()) {
            if (part.is_string()) out += part.get_string();
            else if (part.is_object()) out += text_of_object(part.get_object());
        }
    }
    return out;
}

// The hash and the character count measure different things. For array or object content the hash
// covers the whole JSON, while the count covers only the text found by message_text, so a changed
// image part alters the hash but not the size. A message that is not an object still yields a
// layer, named "unknown", which keeps the layers lined up with the messages.
PromptLayerTrace layer_of(const boost::json::value& message) {
    PromptLayerTrace layer;
    const boost::json::object* obj = message.if_object();
    const boost::json::value* role = obj ? obj->if_contains("role") : nullptr;
    const boost::json::value* content = obj ? obj->if_contains("content") : nullptr;
    layer.name = role && role->is_string() ? std::string(role->get_string()) : "unknown";
    if (content && content->is_string()) {
        // The raw string is hashed without JSON quotes or escapes, so this value equals sha256_hex
        // of the same text anywhere else and can be compared with the hash of a rendered prompt.
        layer.sha256 = sha256_hex(content->get_string());
    } else if (content && (content->is_array() || content->is_object())) {
        layer.sha256 = sha256_hex(compact_json(*content));
    } else {
        // Absent, null, number and boolean content is hashed as zero bytes, so the field is filled
        // for these layers too.
        layer.sha256 = sha256_hex("");
    }
    layer.chars = code_points(message_text(content));
    layer.estimated_tokens = estimate_tokens(layer.chars);
    return layer;
}

// Overwrites the tool policy and temperature already in the trace, so it must run after any code
// that sets them by default. The identity, hash, sizes, source and tool count are left alone. The
// strings are copied, so the trace does not depend on the record afterwards.
void apply_spec(PromptRenderTrace& t, const PromptSpec& spec) {
    t.asset = spec.asset;
    t.task = spec.task;
    t.output_schema = spec.output_schema;
    t.rules.assign(spec.rules.begin(), spec.rules.end());
    t.fallback = spec.fallback;
    t.domain = spec.domain;
    t.tool_policy = spec.tool_policy;
    t.max_output_tokens = spec.max_output_tokens;
    t.temperature = spec.temperature;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i];
    }
    return out;
}

// The search resumes behind the inserted value, so a value that contains its own placeholder is
// not expanded again and cannot make the loop endless. The text searched for must not be empty,
// because an empty string matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// The extern declarations in the header give these const objects external linkage; a record
// defined here without one would be visible only in this file. As spec is constexpr and its
// arguments are constants, the records are ready before any dynamic initialiser runs.
const PromptSpec STORYBOARD_GENERATE_SHOTS =
    spec("storyboard.generate_shots", "2026-07-22.1", "v1/storyboard/generate_shots.md", "script.write",
         "storyboard_shots_v2", SHOT_RULES, "presence_audit_failure_only", "storyboard");
const PromptSpec STORYBOARD_GENERATE_SHOTS_BASIC =
    spec("storyboard.generate_shots_basic", "2026-07-22.1", "v1/storyboard/generate_shots_basic.md", "script.write",
         "storyboard_basic_shots_v3", SHOT_RULES, "presence_audit_failure_only", "storyboard");
const PromptSpec STORYBOARD_REGENERATE_SHOT =
    spec("storyboard.regenerate_shot", "2026-07-22.1", "v1/storyboard/regenerate_shot.md", "script.write",
         "storyboard_shot_v2", REGENERATE_RULES, "presence_audit_failure_only", "storyboard");
const PromptSpec STORYBOARD_START_FRAME_PROMPT =
    spec("storyboard.start_frame_prompt", "2026-07-22.1", "v1/storyboard/start_frame_prompt.md", "prompt.optimize",
         "storyboard_visual_prompt_v2", START_FRAME_RULES, "explicit_error", "storyboard");
const PromptSpec STORYBOARD_VIDEO_MOTION_PROMPT =
    spec("storyboard.video_motion_prompt", "2026-07-22.1", "v1/storyboard/video_motion_prompt.md",
         "prompt.optimize", "storyboard_video_prompt_v2", MOTION_RULES, "quality_warning_only", "storyboard");
const PromptSpec STORYBOARD_REVIEW_SHOT_SEQUENCE =
    spec("storyboard.review_shot_sequence", "2026-07-22.1", "v1/storyboard/review_shot_sequence.md", "script.write",
         "storyboard_continuity_review_v2", SEQUENCE_RULES, "guarded_original", "storyboard");
const PromptSpec STORYBOARD_PRESENCE_AUDIT =
    spec("storyboard.presence_audit", "2026-07-22.1", "v1/storyboard/presence_audit.md", "script.write",
         "storyboard_presence_audit_v1", PRESENCE_RULES, "empty_audit", "storyboard");
const PromptSpec STORYBOARD_VIDEO_PROMPT_REVIEW =
    spec("storyboard.video_prompt_review", "2026-09-02.3", "v1/storyboard/video_prompt_review.md", "prompt.optimize",
         "video_prompt_review_v1", VIDEO_REVIEW_RULES, "local_issues_only", "storyboard");
const PromptSpec STORYBOARD_SOURCE_FIDELITY =
    spec("storyboard.source_fidelity", "2026-09-19.8", "shared/llm/storyboard_skills/source.md", "script.write",
         "prompt_fragment_v1", SOURCE_FIDELITY_RULES, "none", "storyboard");
const PromptSpec STORYBOARD_STORY_REVIEW_RULES =
    spec("storyboard.story_review_rules", "2026-09-17.2", "v2/storyboard/fragments/story_review_rules.md",
         "script.write", "prompt_fragment_v1", STORY_REVIEW_RULES, "none", "storyboard");
const PromptSpec STORYBOARD_STORY_REVIEW_OUTPUT_GUARDS =
    spec("storyboard.story_review_output_guards", "2026-09-17.2",
         "v2/storyboard/fragments/story_review_output_guards.md", "script.write", "prompt_fragment_v1",
         OUTPUT_GUARD_RULES, "none", "storyboard");
const PromptSpec STORYBOARD_GENERATE_CARDS =
    spec("storyboard.generate_cards", "2026-09-19.8", "v2/storyboard/generate_cards.md", "script.write",
         "storyboard_cards_v2", CARD_RULES, "none", "storyboard");
const PromptSpec STORYBOARD_GENERATE_CARDS_TIGHT =
    spec("storyboard.generate_cards.tight", "2026-09-19.8", "v2/storyboard/generate_cards_tight.md", "script.write",
         "storyboard_cards_tight_v2", CARD_RULES, "none", "storyboard");
const PromptSpec STORYBOARD_REVIEW_STORY =
    spec("storyboard.review_story", "2026-09-19.8", "v2/storyboard/review_story.md", "script.write",
         "storyboard_story_review_v2", REVIEW_STORY_RULES, "guarded_original", "storyboard");
const PromptSpec STORYBOARD_REVIEW_STORY_PRO_EDITS =
    spec("storyboard.review_story.pro_edits", "2026-09-19.8", "v2/storyboard/review_story_pro_edits.md",
         "script.write", "storyboard_story_field_edits_v1", PRO_EDIT_RULES, "none", "storyboard");
const PromptSpec STORYBOARD_REVIEW_SCENES =
    spec("storyboard.review_scenes", "2026-09-19.8", "shared/llm/storyboard_skills/review_scenes.md", "script.write",
         "storyboard_scene_replacements_v1", SCENE_RULES, "preserve_original_and_report_incomplete", "storyboard");
const PromptSpec ASSET_EXTRACT = spec("asset.extract", "2026-09-19.2", "v1/assets/extract.md", "script.write",
                                      "project_asset_briefs_v1", ASSET_RULES, "empty_arrays_for_missing_fields",
                                      "assets");
// RuntimeSelected goes into every trace made with this record, even one with a tool count of 0,
// because apply_spec replaces the policy worked out from the count.
const PromptSpec AGENT_CORE = spec("agent.core", "2026-09-18.2", "v1/agent/core.md", "llm.agent", "agent_tool_loop",
                                   CORE_RULES, "explicit_error", "agent", RuntimeSelected);
const PromptSpec AGENT_PLANNER = spec("agent.planner", "2026-07-22.1", "v1/agent/planner.md", "llm.agent",
                                      "agent_plan_v1", PLANNER_RULES, "labeled_local_fallback", "agent");
// This record and the next share one id and differ in version and asset, so an id alone does not
// identify a record. In the log, prompt_version tells them apart.
const PromptSpec AGENT_SKILL_WORKFLOW_V1 =
    spec("agent.skill_workflow", "2026-07-22.1", "v1/agent/skill_workflow.md", "llm.agent", "agent_tool_loop",
         SKILL_RULES, "core_agent_policy", "agent", RuntimeSelected);
const PromptSpec AGENT_SKILL_WORKFLOW_V2 =
    spec("agent.skill_workflow", "2026-08-31.1", "v2/agent/skill_workflow.md", "llm.agent", "agent_tool_loop",
         SKILL_RULES, "core_agent_policy", "agent", RuntimeSelected);
const PromptSpec AGENT_CREATIVE = spec("agent.creative", "2026-09-22.4", "v1/agent/creative.md", "llm.agent",
                                       "creative_draft_v1", CREATIVE_RULES, "preserve_draft", "agent",
                                       RuntimeSelected);
const PromptSpec AGENT_CREATIVE_MEDIA =
    spec("agent.creative.media", "2026-09-22.4", "v1/agent/creative_media.md", "llm.agent",
         "creative_visual_analysis_v1", CREATIVE_MEDIA_RULES, "preserve_draft", "agent");

// The array size is written out, so a new record needs both an entry and a higher count. Too many
// entries fail to compile, but a count that is too high leaves null pointers at the end for
// callers to dereference. The array is static because the returned span only points at it.
std::span<const PromptSpec* const> builtin_prompt_specs() {
    static const std::array<const PromptSpec*, 23> all = {
        &STORYBOARD_GENERATE_SHOTS,        &STORYBOARD_GENERATE_SHOTS_BASIC,  &STORYBOARD_REGENERATE_SHOT,
        &STORYBOARD_START_FRAME_PROMPT,    &STORYBOARD_VIDEO_MOTION_PROMPT,   &STORYBOARD_REVIEW_SHOT_SEQUENCE,
        &STORYBOARD_PRESENCE_AUDIT,        &STORYBOARD_VIDEO_PROMPT_REVIEW,   &STORYBOARD_SOURCE_FIDELITY,
        &STORYBOARD_STORY_REVIEW_RULES,    &STORYBOARD_STORY_REVIEW_OUTPUT_GUARDS, &STORYBOARD_GENERATE_CARDS,
        &STORYBOARD_GENERATE_CARDS_TIGHT,  &STORYBOARD_REVIEW_STORY,          &STORYBOARD_REVIEW_STORY_PRO_EDITS,
        &STORYBOARD_REVIEW_SCENES,         &ASSET_EXTRACT,                    &AGENT_CORE,
        &AGENT_PLANNER,                    &AGENT_SKILL_WORKFLOW_V1,          &AGENT_SKILL_WORKFLOW_V2,
        &AGENT_CREATIVE,                   &AGENT_CREATIVE_MEDIA};
    return all;
}

// Builds the full asset name from the record's relative path: "v1/agent/core.md" becomes
// "prompts/v1/agent/core.md". Paths that start with "shared/" get the same prefix.
std::string_view prompt_text(const PromptSpec& spec) {
    std::string name(ASSET_ROOT);
    name += spec.asset;
    return assets::get(name);
}

// Neither this text nor the timing rules has a PromptSpec, so both are fetched by full name. They
// come back without normalisation and no trace is made of them here.
std::string_view card_generation_rules_text() { return assets::get(CARD_GENERATION_RULES_ASSET); }
std::string_view card_timing_rules_text() { return assets::get(CARD_TIMING_RULES_ASSET); }

std::string sha256_hex(std::string_view bytes) {
    // The buffer has room for the largest digest OpenSSL supports. EVP_Digest reports the real
    // length in size, 32 bytes for SHA-256, which gives 64 hex characters.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0xAF gives 'a' and then 'f'. The digest bytes are
        // unsigned, so the shifted value stays within 0 to 15 and inside HEX.
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0x0F];
    }
    return out;
}

std::string normalize_prompt_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF is dropped; a lone CR stays in the text.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    // Removes a single LF, so "a\n\n" becomes "a\n". A second call would remove another one, which
    // means the function does not always give the same result when it is applied twice.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Expects the text in its final form, since the hash and the sizes are taken from it as given. Two
// Chinese characters, for example, give 6 bytes, 2 chars and 1 estimated token. Tool count, tool
// names and layers keep their empty defaults.
PromptRenderTrace trace_rendered_text(const PromptSpec& spec, std::string_view text) {
    PromptRenderTrace t;
    t.chain_id = spec.id;
    t.prompt_version = spec.version;
    t.sha256 = sha256_hex(text);
    t.chars = code_points(text);
    t.bytes = text.size();
    t.estimated_tokens = estimate_tokens(t.chars);
    t.source = "embedded";
    apply_spec(t, spec);
    return t;
}

std::string render_prompt_asset(const PromptSpec& spec, std::string_view text) {
    // Normalising before the trace gives the same hash whether the asset was stored with CR LF or
    // LF line ends. Unfilled placeholders are part of the hashed text.
    std::string out = normalize_prompt_text(text);
    log_prompt_trace(trace_rendered_text(spec, out));
    return out;
}

// The text comes from the caller and is not read from spec.asset, so it must belong to the record:
// spec supplies only the identity for the trace and the errors.
std::string render_prompt_template(const PromptSpec& spec, std::string_view template_text,
                                   const Replacements& replacements) {
    std::string text = normalize_prompt_text(template_text);
    // Replacements run one after another on the changed text, so a value may bring in a
    // placeholder that a later pair fills. With {{A}} = "x {{B}}" followed by {{B}} = "y", the
    // template "{{A}}" becomes "x y"; in the opposite order {{B}} is not there yet and the call
    // throws.
    for (const auto& [placeholder, value] : replacements) {
        // A pair that matches nothing is an error, so a placeholder renamed in the asset cannot
        // silently lose its value. Listing the same placeholder twice throws as well, unless a
        // value put it back, because the first pair replaces every occurrence.
        if (text.find(placeholder) == std::string::npos) {
            throw PromptTemplateError(fmt::format("prompt {} is missing required placeholder {}", spec.id, placeholder));
        }
        replace_all(text, placeholder, value);
    }
    // Values can bring in their own CR LF line ends or a final LF, so the filled text is
    // normalised again: a template ending in {{X}} with the value "a\r\n" ends in "a".
    text = normalize_prompt_text(text);
    // Looks at the filled text, values included. A value may therefore not contain double braces:
    // compact JSON such as {"a":{"b":1}} ends in "}}" and makes the call throw.
    if (text.find("{{") != std::string::npos || text.find("}}") != std::string::npos) {
        throw PromptTemplateError(fmt::format("prompt {} contains unresolved template placeholders", spec.id));
    }
    log_prompt_trace(trace_rendered_text(spec, text));
    return text;
}

// The main hash covers the whole serialised array, so a changed role, order or non-text part shows
// up in it. The byte count belongs to that JSON, while chars and tokens are sums over the message
// texts, so the sizes cannot be converted into each other.
PromptRenderTrace trace_prompt_messages(std::string_view chain_id, std::string_view prompt_version,
                                        const boost::json::array& messages, std::uint64_t tool_count) {
    PromptRenderTrace t;
    t.chain_id = chain_id;
    t.prompt_version = prompt_version;
    std::string serialised = compact_json(boost::json::value(messages));
    t.sha256 = sha256_hex(serialised);
    t.bytes = serialised.size();
    for (const auto& message : messages) {
        t.layers.push_back(layer_of(message));
        t.chars += t.layers.back().chars;
        // Tokens are rounded up for each message before they are added: two messages of 5
        // characters count 2 + 2 = 4, while one text of 10 characters would count 3.
        t.estimated_tokens += t.layers.back().estimated_tokens;
    }
    t.source = "composed_messages";
    t.tools = tool_count;
    // Without a record the policy can only be derived from the number of tools. The asset and
    // output schema stay empty for the same reason.
    t.tool_policy = tool_count > 0 ? RuntimeSelected : None;
    t.temperature = 0.7f;
    return t;
}

PromptRenderTrace trace_prompt_messages_for_spec(const PromptSpec& spec, const boost::json::array& messages,
                                                 std::uint64_t tool_count) {
    PromptRenderTrace t = trace_prompt_messages(spec.id, spec.version, messages, tool_count);
    // Has to follow the general trace, so that the record's policy and temperature replace the
    // defaults. The source stays "composed_messages" and the tool count stays the one passed in.
    apply_spec(t, spec);
    return t;
}

PromptRenderTrace trace_prompt_messages_with_tools(std::string_view chain_id, std::string_view prompt_version,
                                                   const boost::json::array& messages,
                                                   const boost::json::array& tool_definitions) {
    // The count includes every definition, even those skipped below for lack of a usable name.
    // Three definitions of which one has no name give tools=3 and two tool names.
    PromptRenderTrace t = trace_prompt_messages(chain_id, prompt_version, messages, tool_definitions.size());
    for (const auto& tool : tool_definitions) {
        const boost::json::object* def = tool.if_object();
        if (!def) continue;
        const boost::json::value* name = nullptr;
        // Accepts the nested form {"function":{"name":...}} first and the flat form {"name":...}
        // second. The flat name is tried only if the nested one is absent; a nested name that is
        // not a string causes the tool to be skipped.
        if (const auto* fn = def->if_contains("function"); fn && fn->is_object()) name = fn->get_object().if_contains("name");
        if (!name) name = def->if_contains("name");
        if (!name || !name->is_string()) continue;
        auto trimmed = utils::storage::trim_white_space(name->get_string());
        if (!trimmed.empty()) t.tool_names.emplace_back(trimmed);
    }
    return t;
}

// The position, counted from 1, keeps messages with equal roles apart, as in "1:user:2" and
// "2:user:5". Layer hashes and character counts stay in the trace and do not reach the log line.
std::vector<std::string> prompt_layer_lines(const std::vector<PromptLayerTrace>& layers) {
    std::vector<std::string> lines;
    lines.reserve(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i)
        lines.push_back(fmt::format("{}:{}:{}", i + 1, layers[i].name, layers[i].estimated_tokens));
    return lines;
}

std::string prompt_trace_line(const PromptRenderTrace& t) {
    std::string chars = std::to_string(t.chars);
    std::string bytes = std::to_string(t.bytes);
    std::string tokens = std::to_string(t.estimated_tokens);
    std::string policy = t.tool_policy == RuntimeSelected ? "RuntimeSelected" : "None";
    // The value is formatted as a float, for which fmt prints the shortest text that reads back
    // the same, 0.7. Widened to double first, it would print as 0.699999988079071.
    std::string temperature = fmt::format("{}", t.temperature);
    std::string max_tokens = t.max_output_tokens ? fmt::format("Some({})", *t.max_output_tokens) : "None";
    std::string tools = std::to_string(t.tools);
    std::string tool_names = join(t.tool_names);
    std::string layers = std::to_string(t.layers.size());
    std::string layer_tokens = join(prompt_layer_lines(t.layers));
    return logger::with_fields("[Velmor] prompt_trace", {{"chain_id", t.chain_id},
                                                        {"prompt_version", t.prompt_version},
                                                        {"sha256", t.sha256},
                                                        {"chars", chars},
                                                        {"bytes", bytes},
                                                        {"estimated_tokens", tokens},
                                                        {"source", t.source},
                                                        {"asset", t.asset},
                                                        {"output_schema", t.output_schema},
                                                        {"tool_policy", policy},
                                                        {"temperature", temperature},
                                                        {"max_output_tokens", max_tokens},
                                                        {"tools", tools},
                                                        {"tool_names", tool_names},
                                                        {"layers", layers},
                                                        {"layer_tokens", layer_tokens}});
}

// The line is passed as an argument and not as the format string, so braces inside a traced value
// are not taken for format fields.
void log_prompt_trace(const PromptRenderTrace& trace) { SPDLOG_INFO("{}", prompt_trace_line(trace)); }

}  // namespace velmor::server::prompt_registry
