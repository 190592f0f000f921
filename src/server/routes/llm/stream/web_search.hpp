// The record of the web searches behind one assistant message (events, citations, counts), kept
// in the message under "_agent_web_search", and the rules every search transport shares: the
// transport names, URL normalisation, citation de-duplication and the reading of a Gemini
// candidate's grounding. Also the tests that recognise an upstream refusal of web search, and the
// error answered then. Pure functions over plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "json/json.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::llm::web_search {

enum class AgentWebSearchTransport { OpenaiResponses, GoogleNative };
enum class AgentWebSearchState { Started, Completed, Failed };
enum class AgentWebSearchAction { Search, OpenPage, FindInPage };

// The trimmed text "openai_responses" or "google_native", compared exactly.
std::optional<AgentWebSearchTransport> parse_transport(std::string_view text);
std::string_view transport_name(AgentWebSearchTransport transport);

struct AgentSearchSource {
    std::string url;
    std::optional<std::string> title;
    bool operator==(const AgentSearchSource&) const = default;
};

struct AgentCitation {
    std::string url;
    std::optional<std::string> title;
    // UTF-16 code units of the answer text; both or neither.
    std::optional<std::uint64_t> start_index;
    std::optional<std::uint64_t> end_index;
    bool operator==(const AgentCitation&) const = default;
};

struct AgentSearchEvent {
    std::string call_id;
    AgentWebSearchState state = AgentWebSearchState::Started;
    std::string provider;  // "openai" or "google"
    AgentWebSearchAction action = AgentWebSearchAction::Search;
    std::vector<std::string> queries;
    std::vector<AgentSearchSource> sources;
    std::optional<std::string> error_code;
    bool operator==(const AgentSearchEvent&) const = default;
};

struct AgentWebSearchMetadata {
    std::vector<AgentSearchEvent> events;
    std::vector<AgentCitation> citations;
    std::uint64_t call_count = 0;
    std::uint64_t query_count = 0;

    bool empty() const { return events.empty() && citations.empty() && call_count == 0 && query_count == 0; }
    bool operator==(const AgentWebSearchMetadata&) const = default;
};

// An http(s) URL in its standard serialisation without fragment; none for anything else.
std::optional<std::string> normalized_web_url(std::string_view text);
// Normalised URLs, trimmed titles; the first citation of each (url, start, end) wins.
std::vector<AgentCitation> dedupe_citations(std::vector<AgentCitation> citations);

// Of one element of a Gemini answer's "candidates".
std::vector<AgentSearchSource> google_grounding_sources(const boost::json::value& candidate);
std::vector<AgentCitation> google_grounding_citations(const boost::json::value& candidate);
bool google_candidate_used_search(const boost::json::value& candidate);
// (call id, queries) of every Google search tool call among the content parts.
std::vector<std::pair<std::string, std::vector<std::string>>> google_search_invocations(
    const boost::json::value* parts);

// Stores non-empty metadata under "_agent_web_search" of an object message.
void attach_web_search_metadata(boost::json::value& message, AgentWebSearchMetadata metadata);
// The stored metadata; empty when missing or unreadable.
AgentWebSearchMetadata web_search_metadata_from_message(const boost::json::value& message);

}  // namespace velmor::server::routes::llm::web_search

namespace velmor {
template <>
inline constexpr auto json::form<server::routes::llm::web_search::AgentWebSearchTransport> =
    json::enumeration<server::routes::llm::web_search::AgentWebSearchTransport>(
        {{server::routes::llm::web_search::AgentWebSearchTransport::OpenaiResponses, "openai_responses"},
         {server::routes::llm::web_search::AgentWebSearchTransport::GoogleNative, "google_native"}});
template <>
inline constexpr auto json::form<server::routes::llm::web_search::AgentWebSearchState> =
    json::enumeration<server::routes::llm::web_search::AgentWebSearchState>(
        {{server::routes::llm::web_search::AgentWebSearchState::Started, "started"},
         {server::routes::llm::web_search::AgentWebSearchState::Completed, "completed"},
         {server::routes::llm::web_search::AgentWebSearchState::Failed, "failed"}});
template <>
inline constexpr auto json::form<server::routes::llm::web_search::AgentWebSearchAction> =
    json::enumeration<server::routes::llm::web_search::AgentWebSearchAction>(
        {{server::routes::llm::web_search::AgentWebSearchAction::Search, "search"},
         {server::routes::llm::web_search::AgentWebSearchAction::OpenPage, "open_page"},
         {server::routes::llm::web_search::AgentWebSearchAction::FindInPage, "find_in_page"}});
template <>
inline constexpr auto json::form<server::routes::llm::web_search::AgentSearchSource> = [] {
    using S = server::routes::llm::web_search::AgentSearchSource;
    return json::record(json::field("url", &S::url), json::field("title", &S::title).skip_if_none());
}();
template <>
inline constexpr auto json::form<server::routes::llm::web_search::AgentCitation> = [] {
    using C = server::routes::llm::web_search::AgentCitation;
    return json::record(json::field("url", &C::url), json::field("title", &C::title).skip_if_none(),
                        json::field("start_index", &C::start_index).skip_if_none(),
                        json::field("end_index", &C::end_index).skip_if_none());
}();
template <>
inline constexpr auto json::form<server::routes::llm::web_search::AgentSearchEvent> = [] {
    using E = server::routes::llm::web_search::AgentSearchEvent;
    return json::record(json::field("call_id", &E::call_id), json::field("state", &E::state),
                        json::field("provider", &E::provider), json::field("action", &E::action),
                        json::field("queries", &E::queries).or_default().skip_if_empty(),
                        json::field("sources", &E::sources).or_default().skip_if_empty(),
                        json::field("error_code", &E::error_code).skip_if_none());
}();
template <>
inline constexpr auto json::form<server::routes::llm::web_search::AgentWebSearchMetadata> = [] {
    using M = server::routes::llm::web_search::AgentWebSearchMetadata;
    return json::record(json::field("events", &M::events).or_default().skip_if_empty(),
                        json::field("citations", &M::citations).or_default().skip_if_empty(),
                        json::field("call_count", &M::call_count).or_default(),
                        json::field("query_count", &M::query_count).or_default());
}();
}  // namespace velmor

namespace velmor::server::routes::llm {

// An upstream error text that means the hosted web_search tool is not supported on this line.
bool is_openai_web_search_compat_error_text(std::string_view text);
// A 400 or 501 whose text means Google search cannot be used on this line.
bool is_google_search_compat_error(std::uint16_t status, std::string_view text);
// 409 agent_web_search_unsupported with the message and a Chinese user message.
AppError agent_web_search_unsupported(std::string message);

}  // namespace velmor::server::routes::llm
