/*
 * Checks how prompt texts are normalised and filled, and how a prompt is summarised for the log.
 * Templates go through normalisation, placeholder filling and a check for leftovers; traces then
 * record a hash, sizes and a token estimate, in total and for each message layer, and
 * prompt_trace_line turns the result into a single log line. The expected strings fix that line's
 * format, so changing a field or its order breaks them.
 */
#include "server/prompt_registry.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "json/json.hpp"

using namespace velmor::server::prompt_registry;
namespace json = velmor::json;

namespace {

constexpr std::string_view EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

boost::json::array messages(std::string_view text) { return json::parse(text).as_array(); }

// Returns the error text, or "(rendered)" when nothing was thrown, so a missing error shows up as
// a readable mismatch. Other exception types pass through and fail the test.
std::string template_error(const PromptSpec& spec, std::string_view text, const Replacements& pairs) {
    try {
        render_prompt_template(spec, text, pairs);
    } catch (const PromptTemplateError& e) {
        return e.what();
    }
    return "(rendered)";
}

}  // namespace

TEST(PromptRegistry, NormalisesLineEnds) {
    // CRLF becomes LF, then one final LF is dropped: "a\r\nb\r\n" turns into "a\nb\n" and then
    // "a\nb". Only one is removed, so "a\n\n" keeps a line end, and a lone CR is left alone.
    for (auto [in, out] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"a\r\nb\r\n", "a\nb"}, {"a\n\n", "a\n"}, {"a\rb", "a\rb"}, {"", ""}, {"\r\n", ""}, {"a\r\r\n", "a\r"}}) {
        EXPECT_EQ(normalize_prompt_text(in), out);
        EXPECT_EQ(render_prompt_asset(STORYBOARD_GENERATE_SHOTS, in), out);
    }
}

TEST(PromptRegistry, RenderedTextMetrics) {
    auto empty = trace_rendered_text(STORYBOARD_GENERATE_SHOTS, "");
    EXPECT_EQ(empty.sha256, EMPTY_SHA);
    EXPECT_EQ(empty.chars, 0u);
    EXPECT_EQ(empty.bytes, 0u);
    EXPECT_EQ(empty.estimated_tokens, 0u);
    EXPECT_EQ(empty.source, "embedded");
    EXPECT_EQ(empty.chain_id, "storyboard.generate_shots");
    EXPECT_EQ(empty.prompt_version, "2026-07-22.1");
    EXPECT_EQ(empty.asset, "v1/storyboard/generate_shots.md");
    EXPECT_EQ(empty.task, "script.write");
    EXPECT_EQ(empty.rules, (std::vector<std::string>{"shot_array", "asset_names", "presence", "continuity"}));
    EXPECT_EQ(empty.tools, 0u);
    EXPECT_TRUE(empty.layers.empty());

    struct Case {
        std::string_view text;
        std::uint64_t chars, bytes, tokens;
    };
    // Tokens are characters divided by four, rounded up: 5 characters give 2. Characters are not
    // bytes, so five Chinese characters of 15 bytes also give 2, not 4.
    for (auto [text, chars, bytes, tokens] : std::initializer_list<Case>{
             {"abcd", 4, 4, 1}, {"abcde", 5, 5, 2}, {"镜", 1, 3, 1}, {"镜头镜头镜", 5, 15, 2}}) {
        auto t = trace_rendered_text(AGENT_PLANNER, text);
        EXPECT_EQ(t.chars, chars) << text;
        EXPECT_EQ(t.bytes, bytes) << text;
        EXPECT_EQ(t.estimated_tokens, tokens) << text;
    }
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PromptRegistry, TemplateFilling) {
    const auto& spec = AGENT_SKILL_WORKFLOW_V1;
    EXPECT_EQ(render_prompt_template(spec, "{{A}} and {{A}}\r\n", {{"{{A}}", "x"}}), "x and x");
    // A placeholder brought in by an earlier value is filled, and may satisfy a later check.
    EXPECT_EQ(render_prompt_template(spec, "{{A}}", {{"{{A}}", "[{{B}}]"}, {"{{B}}", "b"}}), "[b]");
    // A value's final line end goes with the second normalisation.
    EXPECT_EQ(render_prompt_template(spec, "{{A}}", {{"{{A}}", "v\n"}}), "v");

    // Both faults are present: {{B}} is absent from the template and {{C}} has no value. The
    // missing placeholder is reported first.
    EXPECT_EQ(template_error(spec, "{{A}} {{C}}", {{"{{A}}", "a"}, {"{{B}}", "b"}}),
              "prompt agent.skill_workflow is missing required placeholder {{B}}");
    EXPECT_EQ(template_error(spec, "{{A}} {{C}}", {{"{{A}}", "a"}}),
              "prompt agent.skill_workflow contains unresolved template placeholders");
    // The leftover check reads the filled text, so braces brought in by a value count too, and
    // even half a pair is enough.
    for (const char* value : {"}}", "{{", "x {{Y}}"}) {
        EXPECT_EQ(template_error(spec, "{{A}}", {{"{{A}}", value}}),
                  "prompt agent.skill_workflow contains unresolved template placeholders")
            << value;
    }
}

TEST(PromptRegistry, ConversationTraceAndItsLine) {
    auto t = trace_prompt_messages("llm.chat.unclassified", "unversioned", messages(R"([{"role":"user","content":"abc"}])"), 0);
    EXPECT_EQ(t.bytes, 33u);
    // The hash covers the JSON with its keys sorted, so the order in which a client sends role and
    // content does not change it. That text is 33 bytes long, while chars counts only the three
    // letters of the content.
    EXPECT_EQ(t.sha256, sha256_hex(R"([{"content":"abc","role":"user"}])"));
    EXPECT_EQ(prompt_trace_line(t),
              "[Velmor] prompt_trace chain_id=llm.chat.unclassified prompt_version=unversioned "
              "sha256=132b423c2de2b3492e712b2f01d5526ca1bad50e1c28d248c90604e09c2c52c3 chars=3 bytes=33 "
              "estimated_tokens=1 source=composed_messages asset= output_schema= tool_policy=None temperature=0.7 "
              "max_output_tokens=None tools=0 tool_names= layers=1 layer_tokens=1:user:1");

    // Each message bends the usual shape: no role, numeric content, a list mixing text, image and
    // plain string, nested content, and a numeric role without content.
    auto odd = trace_prompt_messages(
        "c", "v",
        messages(R"([{"content":"x"},{"role":"tool","content":7},
                     {"role":"user","content":[{"type":"text","text":"ab"},{"type":"image_url"},"cd"]},
                     {"role":"user","content":{"content":"镜头"}},{"role":5}])"),
        2);
    ASSERT_EQ(odd.layers.size(), 5u);
    EXPECT_EQ(odd.layers[0].name, "unknown");
    EXPECT_EQ(odd.layers[1].chars, 0u);
    EXPECT_EQ(odd.layers[1].sha256, EMPTY_SHA);
    // "ab" and "cd" count, and the image part adds no characters, though the hash two lines below
    // still covers it.
    EXPECT_EQ(odd.layers[2].chars, 4u);
    EXPECT_EQ(odd.layers[2].estimated_tokens, 1u);
    EXPECT_EQ(odd.layers[2].sha256, sha256_hex(R"([{"text":"ab","type":"text"},{"type":"image_url"},"cd"])"));
    EXPECT_EQ(odd.layers[3].chars, 2u);
    EXPECT_EQ(odd.layers[3].sha256, sha256_hex(R"({"content":"镜头"})"));
    EXPECT_EQ(odd.layers[4].name, "unknown");
    // Each layer is rounded up on its own.
    EXPECT_EQ(odd.chars, 1u + 0 + 4 + 2 + 0);
    // The sum is 3; rounding the 7 characters once would give 2.
    EXPECT_EQ(odd.estimated_tokens, 1u + 0 + 1 + 1 + 0);
    // Without a spec the policy follows the tool count: two tools give RuntimeSelected, while zero
    // gave None in the line above.
    EXPECT_EQ(odd.tool_policy, PromptToolPolicy::RuntimeSelected);
    EXPECT_EQ(odd.tools, 2u);
}

TEST(PromptRegistry, TracesUnderARecordAndWithTools) {
    auto t = trace_prompt_messages_for_spec(AGENT_CORE, messages(R"([{"role":"system","content":"s"}])"), 0);
    EXPECT_EQ(t.chain_id, "agent.core");
    EXPECT_EQ(t.prompt_version, "2026-09-18.2");
    EXPECT_EQ(t.source, "composed_messages");
    EXPECT_EQ(t.asset, "v1/agent/core.md");
    EXPECT_EQ(t.output_schema, "agent_tool_loop");
    EXPECT_EQ(t.fallback, "explicit_error");
    EXPECT_EQ(t.domain, "agent");
    EXPECT_EQ(t.tool_policy, PromptToolPolicy::RuntimeSelected);  // the record's, not the tool count's

    auto tools = json::parse(R"([{"type":"function","function":{"name":" read_shots "}},{"name":"plain"},
                                 {"function":{"description":"no name"}},{"name":"  "},{"function":{"name":3}}])")
                     .as_array();
    // All five entries are counted, but only usable names are listed: " read_shots " is trimmed,
    // "plain" is found outside a function object, and absent, blank or numeric names are skipped.
    auto w = trace_prompt_messages_with_tools("agent.tool_loop", "2026-07-22.1", {}, tools);
    EXPECT_EQ(w.tools, 5u);
    EXPECT_EQ(w.tool_names, (std::vector<std::string>{"read_shots", "plain"}));
    auto line = prompt_trace_line(w);
    EXPECT_NE(line.find(" tools=5 tool_names=read_shots,plain layers=0 layer_tokens="), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("layer_tokens=")) << line;

    w.max_output_tokens = 512;
    EXPECT_NE(prompt_trace_line(w).find(" max_output_tokens=Some(512) "), std::string::npos);
}

TEST(PromptRegistry, LayerLinesAndLogSafety) {
    // Ten layers are enough to reach a two-digit position number. The last field is the token
    // count that each line prints.
    std::vector<PromptLayerTrace> layers(10, PromptLayerTrace{"user", "", 0, 2});
    layers[0] = {"system", "", 480, 120};
    layers[1] = {"a:b,c", "", 0, 35};
    auto lines = prompt_layer_lines(layers);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "1:system:120");
    // Separators inside a name are kept as they are, so a line cannot be split reliably on ':' or
    // ','.
    EXPECT_EQ(lines[1], "2:a:b,c:35");
    EXPECT_TRUE(lines[9].starts_with("10:"));

    // A client-chosen chain id or role cannot break the line into two.
    auto t = trace_prompt_messages("chat\n2026 INFO forged", "v\r1",
                                   messages(R"([{"role":"user\u001b[2J","content":"x"}])"), 0);
    auto line = prompt_trace_line(t);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    // Control characters are written as visible escapes and the rest of the text is kept, so the
    // odd value can still be read in the log.
    EXPECT_NE(line.find("chain_id=chat\\n2026 INFO forged prompt_version=v\\r1 "), std::string::npos) << line;
    EXPECT_NE(line.find("layer_tokens=1:user\\x1b[2J:1"), std::string::npos) << line;
}
