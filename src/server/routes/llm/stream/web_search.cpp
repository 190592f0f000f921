/*
 * Reads search evidence out of Gemini candidates, normalises it, and stores or restores the
 * resulting record in a message. Grounding chunks become a list of sources aligned with their
 * original positions; supports then refer to those positions and are placed in the answer text as
 * UTF-16 ranges. Each URL taken from a chunk or a citation passes through one normaliser, so that
 * duplicates compare equal as plain strings. The last part matches upstream error texts against
 * lists of lowercase phrases and builds the error for unsupported search.
 */
#include "server/routes/llm/stream/web_search.hpp"

#include <set>
#include <tuple>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "server/utils/storage.hpp"

namespace velmor::server::routes::llm::web_search {
namespace {

using utils::storage::trim_white_space;

// Changes only A to Z, independent of locale, so the bytes of multi-byte UTF-8 characters pass
// through intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Accepts null and non-objects, so lookups can be nested without checks in between: any missing
// level makes the whole chain null. The pointer refers into the caller's document and is valid
// only while that stays unchanged.
const boost::json::value* member(const boost::json::value* v, std::string_view name) {
    if (!v || !v->is_object()) return nullptr;
    return v->get_object().if_contains(name);
}

// The view points into the JSON string's storage; copy it if it must outlive the document.
std::optional<std::string_view> string_member(const boost::json::value* v, std::string_view name) {
    const auto* m = member(v, name);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string_view(m->get_string());
}

// Makes blank text equal to absent text, so callers need only one test for both.
std::optional<std::string> non_blank_trimmed(std::optional<std::string_view> s) {
    if (!s) return std::nullopt;
    auto t = trim_white_space(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// A JSON integer >= 0 (never a float).
std::optional<std::uint64_t> non_negative_integer(const boost::json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

// Counts code units from the UTF-8 lead bytes. A four-byte character (lead byte 0xF0 or above)
// needs a surrogate pair and counts 2; others count 1. "aé😀" gives 1 + 1 + 2 = 4.
std::uint64_t utf16_length(std::string_view s) {
    std::uint64_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) == 0x80) continue;
        n += (c >= 0xF0) ? 2 : 1;
    }
    return n;
}

bool all_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Null covers every unusable case: no grounding metadata, no such member, or a member that is not
// an array.
const boost::json::array* grounding_array(const boost::json::value& candidate, std::string_view name) {
    const auto* m = member(member(&candidate, "groundingMetadata"), name);
    return m && m->is_array() ? &m->get_array() : nullptr;
}

// One entry per grounding chunk; none for chunks without a usable web source.
std::vector<std::optional<AgentSearchSource>> chunk_sources(const boost::json::value& candidate) {
    std::vector<std::optional<AgentSearchSource>> out;
    const auto* chunks = grounding_array(candidate, "groundingChunks");
    if (!chunks) return out;
    for (const auto& chunk : *chunks) {
        const auto* web = member(&chunk, "web");
        std::optional<AgentSearchSource> source;
        if (web) {
            if (auto uri = string_member(web, "uri")) {
                if (auto url = normalized_web_url(trim_white_space(*uri))) {
                    source = AgentSearchSource{*url, non_blank_trimmed(string_member(web, "title"))};
                }
            }
        }
        // Pushed even when empty: groundingChunkIndices refer to positions in the chunk array, and
        // skipping an entry would shift every later source.
        out.push_back(std::move(source));
    }
    return out;
}

// Start offsets of the non-overlapping occurrences of `needle`, up to two.
std::vector<std::size_t> occurrences(std::string_view hay, std::string_view needle) {
    std::vector<std::size_t> out;
    // Stops at two hits, which is enough to tell a unique match from an ambiguous one.
    for (std::size_t pos = hay.find(needle); pos != std::string_view::npos && out.size() < 2;
         pos = hay.find(needle, pos + needle.size())) {
        out.push_back(pos);
    }
    return out;
}

}  // namespace

std::optional<AgentWebSearchTransport> parse_transport(std::string_view text) {
    auto t = trim_white_space(text);
    if (t == "openai_responses") return AgentWebSearchTransport::OpenaiResponses;
    if (t == "google_native") return AgentWebSearchTransport::GoogleNative;
    return std::nullopt;
}

// Every value other than OpenaiResponses is named "google_native", so a new enumerator needs its
// own branch here as well as in parse_transport and the JSON form.
std::string_view transport_name(AgentWebSearchTransport transport) {
    return transport == AgentWebSearchTransport::OpenaiResponses ? "openai_responses" : "google_native";
}

std::optional<std::string> normalized_web_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(trim_white_space(text));
    if (!parsed) return std::nullopt;
    // The parse result is only a view of the input text; this owning copy is what can be modified.
    boost::urls::url u(*parsed);
    auto scheme = ascii_lower(u.scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
    u.remove_fragment();
    u.normalize_scheme();
    u.normalize_authority();
    if (u.has_port() && (u.port().empty() || (scheme == "http" && u.port() == "80") ||
                         (scheme == "https" && u.port() == "443"))) {
        u.remove_port();
    }
    // Gives a bare host the path "/", so that the forms with and without the final slash compare
    // equal.
    if (u.encoded_path().empty()) u.set_path_absolute(true);
    return std::string(u.buffer());
}

// The range is part of the key, so one page cited at two places stays twice. The title is not: a
// later duplicate is dropped even if only it has a title. Entries whose URL cannot be normalised
// disappear.
std::vector<AgentCitation> dedupe_citations(std::vector<AgentCitation> citations) {
    std::set<std::tuple<std::string, std::optional<std::uint64_t>, std::optional<std::uint64_t>>> seen;
    std::vector<AgentCitation> out;
    for (auto& c : citations) {
        auto url = normalized_web_url(c.url);
        if (!url) continue;
        // emplace copies the URL into the set, which is why it can still be moved into the output
        // below.
        if (!seen.emplace(*url, c.start_index, c.end_index).second) continue;
        std::optional<std::string> title;
        if (c.title) title = non_blank_trimmed(std::string_view(*c.title));
        out.push_back(AgentCitation{std::move(*url), std::move(title), c.start_index, c.end_index});
    }
    return out;
}

// Keeps the order of first appearance and the first title for each URL. Positions no longer match
// the chunk array, so chunk indices must not be applied to this result.
std::vector<AgentSearchSource> google_grounding_sources(const boost::json::value& candidate) {
    std::vector<AgentSearchSource> out;
    std::set<std::string> seen;
    for (auto& s : chunk_sources(candidate)) {
        if (s && seen.insert(s->url).second) out.push_back(std::move(*s));
    }
    return out;
}

// Joins the text parts into one answer, gives each support a range in it where one can be
// established, and emits one citation per usable chunk index. Indices may repeat a source, so the
// list is de-duplicated at the end.
std::vector<AgentCitation> google_grounding_citations(const boost::json::value& candidate) {
    auto sources = chunk_sources(candidate);
    std::string answer;
    if (const auto* parts = member(member(&candidate, "content"), "parts"); parts && parts->is_array()) {
        for (const auto& p : parts->get_array()) {
            // Joined without separators; the ranges below are offsets into exactly this
            // concatenation.
            if (auto t = string_member(&p, "text")) answer.append(*t);
        }
    }
    std::vector<AgentCitation> citations;
    const auto* supports = grounding_array(candidate, "groundingSupports");
    if (!supports) return citations;
    for (const auto& support : *supports) {
        const auto* segment = member(&support, "segment");
        auto segment_text = non_blank_trimmed(string_member(segment, "text"));
        std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
        if (segment_text) {
            auto found = occurrences(answer, *segment_text);
            // Only a unique match is taken, since with several it is unclear which one is meant;
            // the reported offsets may settle that below.
            if (found.size() == 1) {
                // Converts the byte position to UTF-16 by measuring the text before it. In "é ok"
                // the segment "ok" starts at byte 3 but at unit 2, giving the range 2 to 4.
                auto start = utf16_length(std::string_view(answer).substr(0, found[0]));
                span = {start, start + utf16_length(*segment_text)};
            }
        }
        // Falls back to the reported offsets, accepted only if the answer is pure ASCII up to the
        // end offset, where bytes and UTF-16 units coincide. If segment text exists it must equal
        // that slice: for "yes yes" with segment "yes" and offsets 4 to 7, the second word is
        // chosen.
        if (!span) {
            auto start = non_negative_integer(member(segment, "startIndex"));
            auto end = non_negative_integer(member(segment, "endIndex"));
            if (start && end && *start < *end && *end <= answer.size() &&
                all_ascii(std::string_view(answer).substr(0, *end)) &&
                (!segment_text || std::string_view(answer).substr(*start, *end - *start) == *segment_text)) {
                span = {*start, *end};
            }
        }
        const auto* indices = member(&support, "groundingChunkIndices");
        if (!indices || !indices->is_array()) continue;
        for (const auto& idx : indices->get_array()) {
            auto i = non_negative_integer(&idx);
            // The bounds check must come before the element access. Indices of chunks without a
            // usable source are skipped, not reported.
            if (!i || *i >= sources.size() || !sources[*i]) continue;
            const auto& s = *sources[*i];
            // A support without an established range still yields its citation, with both offsets
            // absent.
            citations.push_back(AgentCitation{s.url, s.title, span ? std::optional(span->first) : std::nullopt,
                                              span ? std::optional(span->second) : std::nullopt});
        }
    }
    return dedupe_citations(std::move(citations));
}

// Either sign suffices: a non-blank search query, or at least one chunk with a usable web URL.
bool google_candidate_used_search(const boost::json::value& candidate) {
    if (const auto* queries = grounding_array(candidate, "webSearchQueries")) {
        for (const auto& q : *queries) {
            if (q.is_string() && !trim_white_space(std::string_view(q.get_string())).empty()) return true;
        }
    }
    return !google_grounding_sources(candidate).empty();
}

std::vector<std::pair<std::string, std::vector<std::string>>> google_search_invocations(
    const boost::json::value* parts) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    if (!parts || !parts->is_array()) return out;
    std::size_t n = 0;
    for (const auto& part : parts->get_array()) {
        const auto* call = member(&part, "toolCall");
        auto type = string_member(call, "toolType");
        // Looks for the name anywhere in the uppercased type, so letter case and added prefixes or
        // suffixes do not matter. Parts without a toolCall have no type and are skipped here.
        if (!type || ascii_upper(*type).find("GOOGLE_SEARCH") == std::string::npos) continue;
        // Counts every matching call, including those with their own id, so a generated id shows
        // the call's position: if only the second call lacks one, it becomes "google_search_2".
        ++n;
        auto id = non_blank_trimmed(string_member(call, "id")).value_or("google_search_" + std::to_string(n));
        std::vector<std::string> queries;
        const auto* args = member(call, "args");
        // The single "query" goes first, then the entries of "queries" not yet present. The linear
        // search keeps their order, which a set would lose.
        if (auto q = non_blank_trimmed(string_member(args, "query"))) queries.push_back(*q);
        if (const auto* list = member(args, "queries"); list && list->is_array()) {
            for (const auto& q : list->get_array()) {
                if (!q.is_string()) continue;
                auto t = non_blank_trimmed(std::string_view(q.get_string()));
                if (t && std::find(queries.begin(), queries.end(), *t) == queries.end()) queries.push_back(*t);
            }
        }
        // A call without any query is still returned, with an empty list, so the number of entries
        // equals the number of search calls.
        out.emplace_back(std::move(id), std::move(queries));
    }
    return out;
}

// Replaces an earlier record, but empty metadata returns before the write and therefore does not
// clear one.
void attach_web_search_metadata(boost::json::value& message, AgentWebSearchMetadata metadata) {
    auto* obj = message.if_object();
    if (!obj || metadata.empty()) return;
    try {
        (*obj)["_agent_web_search"] = json::to_value(metadata);
    } catch (const std::exception&) {
        (*obj)["_agent_web_search"] = boost::json::object();
    }
}

AgentWebSearchMetadata web_search_metadata_from_message(const boost::json::value& message) {
    const auto* stored = member(&message, "_agent_web_search");
    if (!stored) return {};
    try {
        return json::from_value<AgentWebSearchMetadata>(*stored);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace velmor::server::routes::llm::web_search

namespace velmor::server::routes::llm {
namespace {

// The similar helper above sits in the web_search namespace, where unqualified lookup from this
// namespace does not find it.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Plain substring search. Both callers pass lowercased text, so every needle must be written in
// lowercase or it can never match.
bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
    for (auto n : needles) {
        if (hay.find(n) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

// Both lists must match: one names the tool, the other the refusal. "Unsupported tool: web_search"
// qualifies, "web_search timed out" does not.
bool is_openai_web_search_compat_error_text(std::string_view text) {
    auto t = lower_ascii(text);
    return contains_any(t, {"web_search", "hosted tool"}) &&
           contains_any(t, {"unknown", "unsupported", "not support", "unrecognized", "invalid tool"});
}

// The status is tested first, so a 429 or 500 that mentions google_search is not taken for a lack
// of support. Within 400 and 501 a single phrase is enough.
bool is_google_search_compat_error(std::uint16_t status, std::string_view text) {
    if (status != 400 && status != 501) return false;
    return contains_any(lower_ascii(text),
                        {"google_search", "googlesearch", "server-side tool", "server side tool",
                         "includeserversidetoolinvocations", "tool combination",
                         "function calling currently only supported", "function calling in a single"});
}

// The caller's text becomes the error message, while the text for the user is fixed and the same
// for every cause.
AppError agent_web_search_unsupported(std::string message) {
    auto e = AppError::new_(std::move(message), 409);
    e.with_code("agent_web_search_unsupported");
    e.with_user_message("当前模型线路不支持所选的 Agent 联网搜索方式。");
    return e;
}

}  // namespace velmor::server::routes::llm
