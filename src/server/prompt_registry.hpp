// The prompt registry: the fixed record of every built-in system prompt (PromptSpec), its
// embedded text, rendering (line-end normalisation and placeholder filling) and prompt traces,
// the fingerprint (SHA-256, sizes, token estimate, record metadata) logged as one line for
// every prompt that is rendered or sent, so the log shows which prompt version and text went
// to a model without holding the text. No state, no files, no model calls; every function is
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

namespace velmor::server::prompt_registry {

enum class PromptToolPolicy { None, RuntimeSelected };

struct PromptSpec {
    std::string_view id;       // traced as chain_id
    std::string_view version;  // traced as prompt_version
    std::string_view asset;    // the text's relative path; traced
    std::string_view task;     // "script.write", "prompt.optimize", "llm.agent"
    std::string_view output_schema;  // "prompt_fragment_v1" marks a fragment
    std::span<const std::string_view> rules;
    std::string_view fallback;
    std::string_view domain;
    std::optional<std::uint32_t> max_output_tokens;
    float temperature = 0.7f;
    PromptToolPolicy tool_policy = PromptToolPolicy::None;
};

// The built-in records. Callers name the record they use; there is no lookup by id.
extern const PromptSpec STORYBOARD_GENERATE_SHOTS;
extern const PromptSpec STORYBOARD_GENERATE_SHOTS_BASIC;
extern const PromptSpec STORYBOARD_REGENERATE_SHOT;
extern const PromptSpec STORYBOARD_START_FRAME_PROMPT;
extern const PromptSpec STORYBOARD_VIDEO_MOTION_PROMPT;
extern const PromptSpec STORYBOARD_REVIEW_SHOT_SEQUENCE;
extern const PromptSpec STORYBOARD_PRESENCE_AUDIT;
extern const PromptSpec STORYBOARD_VIDEO_PROMPT_REVIEW;
extern const PromptSpec STORYBOARD_SOURCE_FIDELITY;
extern const PromptSpec STORYBOARD_STORY_REVIEW_RULES;
extern const PromptSpec STORYBOARD_STORY_REVIEW_OUTPUT_GUARDS;
extern const PromptSpec STORYBOARD_GENERATE_CARDS;
extern const PromptSpec STORYBOARD_GENERATE_CARDS_TIGHT;
extern const PromptSpec STORYBOARD_REVIEW_STORY;
extern const PromptSpec STORYBOARD_REVIEW_STORY_PRO_EDITS;
extern const PromptSpec STORYBOARD_REVIEW_SCENES;
extern const PromptSpec ASSET_EXTRACT;
extern const PromptSpec AGENT_CORE;
extern const PromptSpec AGENT_PLANNER;
extern const PromptSpec AGENT_SKILL_WORKFLOW_V1;
extern const PromptSpec AGENT_SKILL_WORKFLOW_V2;
extern const PromptSpec AGENT_CREATIVE;
extern const PromptSpec AGENT_CREATIVE_MEDIA;

// Every built-in record, in table order.
std::span<const PromptSpec* const> builtin_prompt_specs();

// The embedded text behind a record, as stored (CR LF line ends possible).
std::string_view prompt_text(const PromptSpec& spec);
// The card-generation rules (the value of {{GENERATION_RULES}} in the card and scene-review
// prompts) and the timing rules that fill its {{TIMING_RULES}}; filled by their builders.
std::string_view card_generation_rules_text();
std::string_view card_timing_rules_text();

// The values of {{REPAIR_DIRECTIVE}} in the story review rules fragment.
inline constexpr std::string_view STORY_REVIEW_REPAIR_DIRECTIVE =
    "在保持条目数量和顺序不变的前提下，对最合适的 `story_beat` 做最小补充。";
inline constexpr std::string_view STORY_REVIEW_EDIT_REPAIR_DIRECTIVE = "对最合适的 `story_beat` 提出最小完整字段替换。";

struct PromptLayerTrace {
    std::string name;  // the message's role, or "unknown"
    std::string sha256;
    std::uint64_t chars = 0;
    std::uint64_t estimated_tokens = 0;
};

struct PromptRenderTrace {
    std::string chain_id;
    std::string prompt_version;
    std::string sha256;
    std::uint64_t chars = 0;
    std::uint64_t bytes = 0;
    std::uint64_t estimated_tokens = 0;
    std::string source;  // "embedded" or "composed_messages"
    std::string asset;
    std::string output_schema;
    PromptToolPolicy tool_policy = PromptToolPolicy::None;
    float temperature = 0.7f;
    std::optional<std::uint32_t> max_output_tokens;
    std::uint64_t tools = 0;
    std::vector<std::string> tool_names;
    std::vector<PromptLayerTrace> layers;
    // Travel with the trace, not printed.
    std::string task;
    std::vector<std::string> rules;
    std::string fallback;
    std::string domain;
};

// A template that cannot be filled: "prompt {id} is missing required placeholder {{X}}" or
// "prompt {id} contains unresolved template placeholders".
struct PromptTemplateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Replacements = std::vector<std::pair<std::string_view, std::string_view>>;

// CR LF to LF, then one final LF removed.
std::string normalize_prompt_text(std::string_view text);

// The normalised text, traced and logged; placeholders are left for the caller.
std::string render_prompt_asset(const PromptSpec& spec, std::string_view text);
// Fills each placeholder (given with its braces) in order, everywhere it occurs; traces and
// logs the result. Throws PromptTemplateError, logging nothing.
std::string render_prompt_template(const PromptSpec& spec, std::string_view template_text,
                                   const Replacements& replacements);

// The trace of a rendered text under a record (source "embedded", no layers).
PromptRenderTrace trace_rendered_text(const PromptSpec& spec, std::string_view text);
// Traces of a conversation (chat messages as JSON values); they log nothing.
PromptRenderTrace trace_prompt_messages(std::string_view chain_id, std::string_view prompt_version,
                                        const boost::json::array& messages, std::uint64_t tool_count);
PromptRenderTrace trace_prompt_messages_for_spec(const PromptSpec& spec, const boost::json::array& messages,
                                                 std::uint64_t tool_count);
PromptRenderTrace trace_prompt_messages_with_tools(std::string_view chain_id, std::string_view prompt_version,
                                                   const boost::json::array& messages,
                                                   const boost::json::array& tool_definitions);

// "1:system:120", one per layer in order; the role is written unchanged.
std::vector<std::string> prompt_layer_lines(const std::vector<PromptLayerTrace>& layers);
// The trace line "[Velmor] prompt_trace chain_id=... layer_tokens=..."; control characters in
// values are escaped so that no value can forge a log line.
std::string prompt_trace_line(const PromptRenderTrace& trace);
void log_prompt_trace(const PromptRenderTrace& trace);

std::string sha256_hex(std::string_view bytes);

}  // namespace velmor::server::prompt_registry
