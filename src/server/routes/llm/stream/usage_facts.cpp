/*
 * Extracts token counts from provider replies whose member names and number formats differ, and
 * moves them in and out of messages. A payload lookup finds the usage object, alias lookups read
 * each count from it, and the counts are folded into one input and one output figure with
 * additions that stop at the 64-bit maximum. Separate functions store the facts in a message, read
 * them back, and merge later facts over earlier ones. Missing or unreadable data gives empty facts
 * instead of an exception.
 */
#include "server/routes/llm/stream/usage_facts.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace velmor::server::routes::llm {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Compares against U64_MAX - b, which cannot wrap, before adding; testing a + b afterwards would
// look at an already wrapped sum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }

std::string_view trim_ascii_space(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Reads one JSON value as a count. An empty result means "not usable", which lets the alias lookup
// go on to its next name, and differs from a real count of 0.
std::optional<std::uint64_t> count_of(const boost::json::value& v) {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64()) {
        if (v.get_int64() < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v.get_int64());
    }
    if (v.is_double()) {
        double d = v.get_double();
        if (!std::isfinite(d) || d < 0) return std::nullopt;
        // The constant is 2^64. Converting a double of that size or more to uint64_t is undefined
        // behaviour, so it is clamped before the cast below, which turns 12.9 into 12.
        if (d >= 18446744073709551616.0) return U64_MAX;
        return static_cast<std::uint64_t>(d);
    }
    if (v.is_string()) {
        auto s = trim_ascii_space(std::string_view(v.get_string()));
        // std::from_chars does not accept a leading plus sign, so one is removed first.
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty()) return std::nullopt;
        std::uint64_t out = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The digits must fill the whole string: "12 tokens" and "12.5" are rejected. A number too
        // large for 64 bits is rejected too, unlike a double, which is clamped.
        if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> llm_usage_u64_aliases(const boost::json::object& object,
                                                   std::initializer_list<std::string_view> names) {
    // The order of `names` decides, not the order in the object. An unreadable member does not end
    // the search: {"input_tokens": null, "prompt_tokens": 7} gives 7 when both names are asked for
    // in that order.
    for (auto name : names) {
        if (const auto* v = object.if_contains(name)) {
            if (auto n = count_of(*v)) return n;
        }
    }
    return std::nullopt;
}

// For input_tokens 100, cache_read_input_tokens 20, output_tokens 30 and total_tokens 160, input
// becomes 120, the known sum is 150, and the remaining 10 raise output to 40.
BillingUsageFacts llm_usage_facts_from_provider_usage(const boost::json::value& usage) {
    BillingUsageFacts facts;
    const auto* obj = usage.if_object();
    if (!obj) return facts;
    auto input = llm_usage_u64_aliases(*obj, {"input_tokens", "inputTokens", "prompt_tokens", "promptTokens", "promptTokenCount"});
    auto output = llm_usage_u64_aliases(
        *obj, {"output_tokens", "outputTokens", "completion_tokens", "completionTokens", "candidatesTokenCount"});
    auto cache = saturating_add(llm_usage_u64_aliases(*obj, {"cache_creation_input_tokens"}).value_or(0),
                                llm_usage_u64_aliases(*obj, {"cache_read_input_tokens"}).value_or(0));
    // Guarded so that absent or zero cache counts do not turn a missing input into a reported 0.
    if (cache > 0) input = saturating_add(input.value_or(0), cache);
    if (auto reasoning = llm_usage_u64_aliases(*obj, {"thoughtsTokenCount"})) {
        output = saturating_add(output.value_or(0), *reasoning);
    }
    // This must follow the cache and reasoning additions, or those tokens would be counted again
    // as remainder. A total standing alone is not split and yields empty facts; a total below the
    // known sum changes nothing.
    if (auto total = llm_usage_u64_aliases(*obj, {"total_tokens", "totalTokens", "totalTokenCount"});
        total && (input || output)) {
        auto known = saturating_add(input.value_or(0), output.value_or(0));
        if (*total > known) output = saturating_add(output.value_or(0), *total - known);
    }
    // Tests presence, not size: a reported 0 still counts as found and is marked "actual".
    if (!input && !output) return facts;
    facts.input_tokens = input;
    facts.output_tokens = output;
    facts.usage_quality = "actual";
    return facts;
}

BillingUsageFacts llm_usage_facts_from_provider_payload(const boost::json::value& payload) {
    const auto* obj = payload.if_object();
    if (!obj) return {};
    for (auto name : {"usage", "usageMetadata", "usage_metadata"}) {
        if (const auto* v = obj->if_contains(name)) return llm_usage_facts_from_provider_usage(*v);
    }
    if (const auto* response = obj->if_contains("response"); response && response->is_object()) {
        if (const auto* v = response->get_object().if_contains("usage")) return llm_usage_facts_from_provider_usage(*v);
    }
    return {};
}

void attach_llm_usage_facts_to_message(boost::json::value& message, BillingUsageFacts facts) {
    auto* obj = message.if_object();
    if (!obj) return;
    // Facts holding only other members, such as input_chars or a quality, are not stored, and an
    // earlier record in the message then stays as it was.
    if (!facts.input_tokens && !facts.output_tokens && !facts.web_search_calls && !facts.web_search_queries) return;
    try {
        (*obj)["_usage_facts"] = json::to_value(facts);
    } catch (const std::exception&) {
        (*obj)["_usage_facts"] = boost::json::object();
    }
}

BillingUsageFacts llm_usage_facts_from_message(const boost::json::value& message) {
    const auto* obj = message.if_object();
    if (!obj) return {};
    const auto* v = obj->if_contains("_usage_facts");
    if (!v) return {};
    try {
        return json::from_value<BillingUsageFacts>(*v);
    } catch (const std::exception&) {
        return {};
    }
}

// Replaces counts and does not add them, so it suits running totals: an event with output_tokens
// alone updates the output and keeps the earlier input. A present 0 also overwrites. Members
// outside these five, such as input_chars, are left alone.
void set_llm_usage_facts(BillingUsageFacts& target, BillingUsageFacts source) {
    if (source.input_tokens) target.input_tokens = source.input_tokens;
    if (source.output_tokens) target.output_tokens = source.output_tokens;
    if (source.web_search_calls) target.web_search_calls = source.web_search_calls;
    if (source.web_search_queries) target.web_search_queries = source.web_search_queries;
    if (source.usage_quality) target.usage_quality = std::move(source.usage_quality);
}

}  // namespace velmor::server::routes::llm
