// LLM usage facts: the token and web search counts of one LLM call, read from a provider's reply
// and carried inside the assistant message under "_usage_facts" until billing or the interface
// takes them. Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/json.hpp"

namespace velmor::server::billing_store {

// The usage facts by which a request is billed. Only the LLM members are interpreted here;
// `image_request` is carried as given.
struct BillingUsageFacts {
    std::optional<std::string> resolution_label;
    std::optional<boost::json::value> image_request;
    std::optional<std::uint64_t> width, height, duration_seconds, fps, output_count, audio_count;
    std::optional<std::uint64_t> input_tokens, output_tokens, input_chars, output_chars;
    std::optional<std::uint64_t> web_search_calls, web_search_queries;
    std::optional<bool> has_reference_video;
    std::optional<std::string> model_tier;
    std::optional<std::string> usage_quality;

    bool operator==(const BillingUsageFacts&) const = default;
};

}  // namespace velmor::server::billing_store

namespace velmor {
template <>
inline constexpr auto json::form<server::billing_store::BillingUsageFacts> = [] {
    using F = server::billing_store::BillingUsageFacts;
    return json::record(json::field("resolution_label", &F::resolution_label),
                        json::field("image_request", &F::image_request).skip_if_none(),
                        json::field("width", &F::width), json::field("height", &F::height),
                        json::field("duration_seconds", &F::duration_seconds), json::field("fps", &F::fps),
                        json::field("output_count", &F::output_count), json::field("audio_count", &F::audio_count),
                        json::field("input_tokens", &F::input_tokens), json::field("output_tokens", &F::output_tokens),
                        json::field("input_chars", &F::input_chars), json::field("output_chars", &F::output_chars),
                        json::field("web_search_calls", &F::web_search_calls),
                        json::field("web_search_queries", &F::web_search_queries),
                        json::field("has_reference_video", &F::has_reference_video),
                        json::field("model_tier", &F::model_tier),
                        json::field("usage_quality", &F::usage_quality).skip_if_none());
}();
}  // namespace velmor

namespace velmor::server::routes::llm {

using billing_store::BillingUsageFacts;

// The first member among `names` that reads as a non-negative count (integer, finite float cut
// toward zero, or a digit string with an optional "+").
std::optional<std::uint64_t> llm_usage_u64_aliases(const boost::json::object& object,
                                                   std::initializer_list<std::string_view> names);
// Facts of one usage object: cache tokens count as input, reasoning tokens and any remainder of
// the reported total as output; "actual" when a count was found, empty facts otherwise.
BillingUsageFacts llm_usage_facts_from_provider_usage(const boost::json::value& usage);
// Facts of a reply or event: its "usage", "usageMetadata", "usage_metadata" or "response"."usage"
// (the first member present decides, even when it is unusable).
BillingUsageFacts llm_usage_facts_from_provider_payload(const boost::json::value& payload);
// Stores the facts under "_usage_facts" when the message is an object and the facts carry a
// token or web search count.
void attach_llm_usage_facts_to_message(boost::json::value& message, BillingUsageFacts facts);
// The facts stored in a message; empty when missing or unreadable.
BillingUsageFacts llm_usage_facts_from_message(const boost::json::value& message);
// Overwrites the target's LLM counts and quality with those present in the source.
void set_llm_usage_facts(BillingUsageFacts& target, BillingUsageFacts source);

}  // namespace velmor::server::routes::llm
