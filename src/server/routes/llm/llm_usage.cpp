/*
 * Adds up token and web search counts over several calls while counting separately the calls that
 * reported tokens and those that did not. Those two counters alone decide the quality label when
 * the sum is taken out.
 */
#include "server/routes/llm/llm_usage.hpp"

#include <limits>

namespace velmor::server::routes::llm {

namespace {
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
// Compares before adding, since the sum itself could wrap: MAX - 1 plus 3 gives MAX.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > MAX - b ? MAX : a + b; }
// Always leaves target set, even when v is absent, which is why the web search counts are guarded
// by the caller.
void add(std::optional<std::uint64_t>& target, std::optional<std::uint64_t> v) { target = sat_add(target.value_or(0), v.value_or(0)); }
}  // namespace

void LlmUsageAccumulator::record_message(const boost::json::value& message) { record_facts(llm_usage_facts_from_message(message)); }

void LlmUsageAccumulator::record_facts(const BillingUsageFacts& f) {
    if (f.web_search_calls) add(facts.web_search_calls, f.web_search_calls);
    if (f.web_search_queries) add(facts.web_search_queries, f.web_search_queries);
    // One token count is enough, and the missing one is added as 0. A call with only web searches
    // still counts as without usage.
    if (f.input_tokens || f.output_tokens) {
        add(facts.input_tokens, f.input_tokens);
        add(facts.output_tokens, f.output_tokens);
        calls_with_usage = sat_add(calls_with_usage, 1);
    } else {
        calls_without_usage = sat_add(calls_without_usage, 1);
    }
}

// Moves the facts out, so the accumulator should not be used afterwards.
BillingUsageFacts LlmUsageAccumulator::into_facts() && {
    if (calls_with_usage == 0 && calls_without_usage == 0) return {};
    BillingUsageFacts out = std::move(facts);
    // Two calls with usage and one without give "partial_estimated".
    out.usage_quality = calls_without_usage == 0 ? "actual" : calls_with_usage == 0 ? "estimated" : "partial_estimated";
    return out;
}

}  // namespace velmor::server::routes::llm
