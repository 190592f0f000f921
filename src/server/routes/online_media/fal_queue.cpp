/*
 * Runs a job on a fal-style queue: submit, poll the status, fetch the result. submit_and_poll_json
 * drives it all: it normalizes the endpoint, posts the body, takes the request id and follow-up
 * links from the answer, builds the links that are missing, and polls until a final status. The
 * helpers before it split into URL rules, which fit official links and model paths to the relay,
 * and tolerant readers that search an answer for one value under several names. While a job runs,
 * a mutex-guarded registry lists it under the caller's key, and a registration object removes the
 * entry when the coroutine ends.
 */
#include "server/routes/online_media/fal_queue.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <spdlog/spdlog.h>

#include "http/timing.hpp"
#include "json/json.hpp"
#include "server/routes/llm/stream/upstream.hpp"
#include "server/utils/http.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::online_media::fal_queue {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using utils::storage::trim_white_space;

// With the delays in the status loop (2 s, 4 s, then 8 s) 225 attempts leave 224 pauses: 2 + 4 +
// 222 * 8 = 1782 s, a little under half an hour, plus the time the requests take.
constexpr int MAX_STATUS_ATTEMPTS = 225;
constexpr std::chrono::seconds REQUEST_TIMEOUT{1800};
constexpr const char* NETWORK_HINT = "Please check Base URL / API Key / network environment";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// prefix has to be lower case already, as only s is folded; ends_with_icase has the same rule for
// its suffix.
bool starts_with_icase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
}

bool ends_with_icase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string_view strip_leading_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

// ---- Host and relay rules shared with the Comfly adapters --------------------------------

std::string normalize_host(std::string_view host) {
    auto h = trim_white_space(host);
    while (!h.empty() && h.back() == '.') h.remove_suffix(1);
    return ascii_lower(h);
}

bool is_comfly_or_legacy_api_host(std::string_view host) {
    auto h = normalize_host(host);
    return h == COMFLY_API_HOST || h == COMFLY_LEGACY_API_HOST;
}

std::optional<boost::urls::url> parse_url(std::string_view text) {
    // parse_uri wants a scheme, so a relative path such as "/requests/1" gives nothing, which
    // extract_queue_endpoint relies on. The result is a view into text; copying it into a url
    // gives an object that owns its characters and can be edited.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    return boost::urls::url(*parsed);
}

std::string host_of(const boost::urls::url_view& u) { return u.has_authority() ? std::string(u.host()) : std::string(); }

std::string migrate_comfly_api_base_url(std::string_view api_base) {
    auto base = strip_trailing_slashes(trim_white_space(api_base));
    if (base.empty()) return {};
    if (auto u = parse_url(base); u && normalize_host(host_of(*u)) == COMFLY_LEGACY_API_HOST) {
        u->set_scheme_id(boost::urls::scheme::https);
        u->set_host(COMFLY_API_HOST);
        return std::string(strip_trailing_slashes(u->buffer()));
    }
    return std::string(base);
}

std::string serialize_without_trailing_slashes(const boost::urls::url& u) {
    return std::string(strip_trailing_slashes(u.buffer()));
}

// ---- Answer helpers shared with the online media routes ----------------------------------

std::string truncate_hint(std::string_view text, std::size_t limit) {
    auto t = trim_white_space(text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // The limit counts UTF-8 characters and not bytes: continuation bytes (10xxxxxx) are
        // skipped, so the cut falls before the start of a character. With limit 2, "héllo" stops
        // at the first "l" and gives "hé...(truncated)"; text of exactly the limit comes back
        // without the mark.
        if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
        if (chars == limit) return std::string(t.substr(0, i)) + "...(truncated)";
        ++chars;
    }
    return std::string(t);
}

const bj::value* member_of(const bj::value* v, std::string_view name) {
    if (!v || !v->is_object()) return nullptr;
    return v->get_object().if_contains(name);
}

std::optional<std::string> non_blank_string(const bj::value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    auto t = trim_white_space(std::string_view(v->get_string()));
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The most specific place is tried first: error.message, then error as a plain string, then the
// top-level members. A blank or non-string value counts as absent, so the search goes on.
std::optional<std::string> extract_provider_error_message(const bj::value& answer) {
    const auto* error = member_of(&answer, "error");
    if (auto m = non_blank_string(member_of(error, "message"))) return m;
    if (auto m = non_blank_string(error)) return m;
    for (auto name : {"message", "msg", "detail"}) {
        if (auto m = non_blank_string(member_of(&answer, name))) return m;
    }
    return std::nullopt;
}

OnlineGenerateResponse failure_response(std::string message, std::optional<std::string> hint) {
    OnlineGenerateResponse r;
    r.error = std::move(message);
    r.hint = std::move(hint);
    return r;
}

OnlineGenerateResponse failure_response_with_code(std::string message, std::optional<std::string> hint, std::string code) {
    auto r = failure_response(std::move(message), std::move(hint));
    r.code = std::move(code);
    return r;
}

// The relay adapters' failure form: also carries the provider's task id.
OnlineGenerateResponse comfly_failure_response_with_code(std::string message, std::optional<std::string> hint,
                                                         std::string code, std::string_view remote_task_id) {
    auto r = failure_response_with_code(std::move(message), std::move(hint), std::move(code));
    auto id = trim_white_space(remote_task_id);
    if (!id.empty()) r.remote_task_id = std::string(id);
    return r;
}

// ---- Requests ------------------------------------------------------------------------------

std::string percent_encode_id(std::string_view id) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The id becomes one path segment, so everything outside the unreserved set is encoded: "a/b"
    // gives "a%2Fb" and adds no extra segment. c is unsigned because a negative char would index
    // hex out of bounds.
    for (unsigned char c : id) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

http::client::Request queue_request(std::string method, std::string url, const std::optional<std::string>& api_key) {
    http::client::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.timeout = REQUEST_TIMEOUT;
    req.headers.emplace_back("Accept", "application/json");
    apply_queue_auth(req, api_key, req.url);
    return req;
}

// A header value with control or non-ASCII characters is treated as absent, since the text ends up
// in an error hint; tab is the one control character allowed.
std::optional<std::string> visible_content_type(const http::client::Response& response) {
    auto ct = response.header("Content-Type");
    if (!ct) return std::nullopt;
    for (unsigned char c : *ct) {
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    }
    return ct;
}

std::optional<bj::value> parse_json(std::string_view body, std::string& error) {
    try {
        return json::parse(body);
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

// ---- Registry ------------------------------------------------------------------------------

struct Registry {
    // Guards entries. The functions that use the registry take it themselves and it is not
    // recursive, so none of them may be called with it held.
    std::mutex mutex;
    std::map<std::string, ActiveFalRequest, std::less<>> entries;
};

Registry& registry() {
    // As it is never destroyed, a registration that ends during process exit still finds a valid
    // mutex and map.
    static Registry* r = new Registry();  // lives for the process
    return *r;
}

}  // namespace

// ---- Endpoints ---------------------------------------------------------------------------

bool is_official_fal_host(boost::urls::url_view url) {
    if (!url.has_authority()) return false;
    auto host = ascii_lower(url.host());
    if (host.empty()) return false;
    // A subdomain must be separated from the domain by a dot: with a domain d, "x.d" passes, but
    // "xd" and ".d" do not.
    return host == FAL_RUN_HOST || host == FAL_QUEUE_HOST ||
           (host.size() > FAL_DOMAIN.size() + 1 && host.ends_with(FAL_DOMAIN) &&
            host[host.size() - FAL_DOMAIN.size() - 1] == '.');
}

bool is_fal_queue_endpoint(std::string_view api_base_or_endpoint) {
    auto u = parse_url(migrate_comfly_api_base_url(api_base_or_endpoint));
    if (!u) return false;
    if (is_official_fal_host(*u)) return true;
    // A relay is recognised by a whole path segment, in any letter case: "/fal/openai/x" qualifies
    // and "/falcon/x" does not.
    for (auto segment : u->encoded_segments()) {
        auto s = ascii_lower(std::string_view(segment.data(), segment.size()));
        if (s == "fal" || s == "fal-ai") return true;
    }
    return false;
}

std::string canonical_comfly_fal_model_path(std::string_view model_path) {
    auto t = strip_leading_slashes(trim_white_space(model_path));
    auto l = ascii_lower(t);
    // These aliases come before the owner test below, which would otherwise keep
    // "fal-ai/openai/gpt-image-2" with its extra owner. They are also the paths whose letter case
    // is normalized; others keep the case they were given.
    if (l == "gpt-image-2" || l == "openai/gpt-image-2" || l == "fal-ai/openai/gpt-image-2") return "openai/gpt-image-2";
    if (l == "gpt-image-2/edit" || l == "openai/gpt-image-2/edit" || l == "fal-ai/openai/gpt-image-2/edit") {
        return "openai/gpt-image-2/edit";
    }
    // A path that names a known owner is complete; a bare model is taken to belong to fal-ai, so
    // "flux/dev" becomes "fal-ai/flux/dev".
    for (auto owner : {"fal-ai/", "openai/", "beatoven/", "minimax/", "cassetteai/", "elevenlabs/", "openrouter/"}) {
        if (l.starts_with(owner)) return std::string(t);
    }
    return "fal-ai/" + std::string(t);
}

std::optional<std::string> normalize_endpoint(std::string_view api_base) {
    auto u = parse_url(migrate_comfly_api_base_url(api_base));
    if (!u) return std::nullopt;
    // Only the relay host gets its path rewritten; an official or other host keeps its path and
    // just loses query, fragment and trailing slashes.
    if (u->has_authority() && normalize_host(u->host()) == COMFLY_API_HOST) {
        auto path = strip_trailing_slashes(u->encoded_path());
        for (std::string_view prefix : {"/fal/", "/fal-ai/"}) {
            if (path.empty() || !starts_with_icase(path, prefix)) continue;
            // Each pass removes the prefix but keeps its last slash, so that a repeated prefix
            // matches again: "/fal/fal/flux" shrinks to "/flux". The model path is then made
            // canonical and put under "/fal/", giving "/fal/fal-ai/flux"; running the function on
            // that result leaves it unchanged.
            auto rest = path;
            while (starts_with_icase(rest, prefix)) rest.remove_prefix(prefix.size() - 1);
            rest = strip_leading_slashes(rest);
            if (!rest.empty()) u->set_encoded_path("/fal/" + canonical_comfly_fal_model_path(rest));
            // path points into the buffer of u, which set_encoded_path rewrites, so the loop must
            // not read it again.
            break;
        }
    }
    u->remove_query();
    u->remove_fragment();
    return serialize_without_trailing_slashes(*u);
}

std::optional<std::string> build_request_endpoint(std::string_view api_base, std::string_view request_id,
                                                  std::optional<std::string_view> suffix) {
    auto normalized = normalize_endpoint(api_base);
    if (!normalized) return std::nullopt;
    auto u = parse_url(*normalized);
    if (!u) return std::nullopt;
    auto id = trim_white_space(request_id);
    if (id.empty()) return std::nullopt;
    std::string path(strip_trailing_slashes(u->encoded_path()));
    // Requests of the edit variant are addressed under the base model, so the 5 characters of
    // "/edit" are cut: "/fal/openai/gpt-image-2/edit" with id r1 and suffix "status" gives
    // "/fal/openai/gpt-image-2/requests/r1/status".
    if (ends_with_icase(path, "/gpt-image-2/edit")) path.resize(path.size() - 5);
    path += "/requests/" + percent_encode_id(id);
    if (suffix) path += "/" + std::string(*suffix);
    u->set_encoded_path(path);
    u->remove_query();
    u->remove_fragment();
    return serialize_without_trailing_slashes(*u);
}

// Finds a follow-up link in an answer and turns it into an absolute URL that suits api_base. The
// link may be a full URL or a path starting with "/", which is resolved against the scheme, host
// and port of the base; anything else gives nothing, and submit_and_poll_json then builds the URL
// itself.
std::optional<std::string> extract_queue_endpoint(std::string_view api_base, const bj::value& answer,
                                                  std::string_view member) {
    auto text = string_at_path(answer, {{member}, {"data", member}, {"response", member}, {"payload", member},
                                        {"urls", member}, {"links", member}});
    if (!text) return std::nullopt;
    auto base = parse_url(migrate_comfly_api_base_url(api_base));
    if (!base) return std::nullopt;
    auto t = trim_white_space(*text);
    if (t.empty()) return std::nullopt;

    std::optional<boost::urls::url> candidate = parse_url(t);
    if (!candidate) {
        if (!t.starts_with("/")) return std::nullopt;
        candidate = *base;
        candidate->remove_query();
        candidate->remove_fragment();
        // Parsing as origin form keeps path and query apart, so "/a?b=1" does not end up with an
        // encoded question mark in its path. Text that is no valid origin form is taken as a raw
        // path, which set_path encodes.
        if (auto origin = boost::urls::parse_origin_form(t)) {
            candidate->set_encoded_path(origin->encoded_path());
            if (origin->has_query()) candidate->set_encoded_query(origin->encoded_query());
        } else {
            candidate->set_path(t);
        }
    }
    // When the job goes through the relay, a link to an official host is moved there as well, so
    // that the follow-up requests take the same route: path "/fal-ai/flux/requests/r1" becomes
    // "/fal/fal-ai/flux/requests/r1" with the scheme, host and port of the base. The query of the
    // link is kept.
    if (base->has_authority() && normalize_host(base->host()) == COMFLY_API_HOST) {
        if (is_official_fal_host(*candidate)) {
            try {
                std::string old_path(strip_leading_slashes(candidate->encoded_path()));
                candidate->set_scheme(base->scheme());
                candidate->set_encoded_host(base->encoded_host());
                if (base->has_port()) candidate->set_port(base->port());
                else candidate->remove_port();
                candidate->set_encoded_path("/fal/" + old_path);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        } else if (candidate->has_authority() && is_comfly_or_legacy_api_host(candidate->host()) &&
                   starts_with_icase(candidate->encoded_path(), "/fal-ai/")) {
            // A relay link whose path starts at "/fal-ai/" gets the missing "/fal" in front; one
            // that starts with "/fal/" is left alone.
            candidate->set_encoded_path("/fal" + std::string(candidate->encoded_path()));
        }
    }
    return serialize_without_trailing_slashes(*candidate);
}

FalQueueRequestEndpoints extract_queue_request_endpoints(std::string_view api_base, const bj::value& answer) {
    auto first_of = [&](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
        for (auto n : names) {
            if (auto e = extract_queue_endpoint(api_base, answer, n)) return e;
        }
        return std::nullopt;
    };
    return FalQueueRequestEndpoints{
        first_of({"status_url", "statusUrl", "status_endpoint", "statusEndpoint"}),
        first_of({"response_url", "responseUrl", "result_url", "resultUrl", "response_endpoint", "responseEndpoint",
                  "result_endpoint", "resultEndpoint"}),
        first_of({"cancel_url", "cancelUrl", "cancel_endpoint", "cancelEndpoint"}),
    };
}

void apply_queue_auth(http::client::Request& request, const std::optional<std::string>& api_key, std::string_view endpoint) {
    if (!api_key) return;
    auto key = trim_white_space(*api_key);
    if (key.empty()) return;
    auto u = parse_url(endpoint);
    const char* scheme = u && is_official_fal_host(*u) ? "Key" : "Bearer";
    // The HTTP client never writes header values to logs, so the key stays out of them.
    request.headers.emplace_back("Authorization", std::string(scheme) + " " + std::string(key));
}

// ---- Reading answers -----------------------------------------------------------------------

namespace {

// Lets ids and statuses arrive as numbers or booleans: 42 becomes "42". Of an object only
// "message" is followed, or "detail" if "message" is absent; a "message" without usable text ends
// the search here. Floating-point numbers, arrays and null give nothing.
std::optional<std::string> text_of(const bj::value& v) {
    if (v.is_string()) {
        auto t = trim_white_space(std::string_view(v.get_string()));
        if (t.empty()) return std::nullopt;
        return std::string(t);
    }
    if (v.is_int64()) return std::to_string(v.get_int64());
    if (v.is_uint64()) return std::to_string(v.get_uint64());
    if (v.is_bool()) return v.get_bool() ? "true" : "false";
    if (v.is_object()) {
        const auto& o = v.get_object();
        if (const auto* m = o.if_contains("message")) return text_of(*m);
        if (const auto* d = o.if_contains("detail")) return text_of(*d);
    }
    return std::nullopt;
}

}  // namespace

// Each path is a chain of member names walked from the root. A path that breaks off, or ends in a
// value without text, passes to the next, so the order of the list is the order of preference.
std::optional<std::string> string_at_path(const bj::value& answer, std::initializer_list<KeyPath> paths) {
    for (const auto& path : paths) {
        const bj::value* v = &answer;
        for (auto name : path) {
            v = member_of(v, name);
            if (!v) break;
        }
        if (!v) continue;
        if (auto t = text_of(*v)) return t;
    }
    return std::nullopt;
}

// "UNKNOWN" is neither a success nor a failure status, so an answer without a status keeps the
// polling going.
std::string extract_status(const bj::value& answer) {
    return string_at_path(answer, {{"status"}, {"state"}, {"request_status"}, {"requestStatus"}, {"data", "status"},
                                   {"data", "state"}, {"response", "status"}})
        .value_or("UNKNOWN");
}

std::optional<std::string> extract_request_id(const bj::value& answer) {
    return string_at_path(answer, {{"request_id"}, {"requestId"}, {"id"}, {"data", "request_id"}, {"data", "requestId"},
                                   {"data", "id"}});
}

std::optional<std::string> extract_failure_reason(const bj::value& answer) {
    if (auto m = extract_provider_error_message(answer)) return m;
    return string_at_path(answer, {{"error"}, {"message"}, {"detail"}, {"data", "error"}, {"data", "message"},
                                   {"response", "error"}, {"response", "message"}});
}

// Used on a result, where a top-level "message" may be ordinary data; it counts as a failure text
// only if the answer also has an "error" member.
std::optional<std::string> extract_fal_error_message(const bj::value& answer) {
    if (!member_of(&answer, "error")) return std::nullopt;
    return extract_provider_error_message(answer);
}

std::string normalize_status(std::string_view status) {
    std::string out(trim_white_space(status));
    for (auto& c : out) {
        // Makes spellings comparable: "in-progress" and "in progress" both become "IN_PROGRESS".
        if (c == '-' || c == ' ') c = '_';
        else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool is_success_status(std::string_view status) {
    auto s = normalize_status(status);
    return s == "DONE" || s == "SUCCESS" || s == "COMPLETED" || s == "SUCCEEDED";
}

bool is_failure_status(std::string_view status) {
    auto s = normalize_status(status);
    return s == "ERROR" || s == "FAILED" || s == "FAILURE" || s == "TIMEOUT" || s == "CANCELED" || s == "CANCELLED";
}

std::string queue_response_hint(std::string_view endpoint, const std::optional<std::string>& content_type,
                                std::string_view body) {
    std::string ct = content_type ? std::string(trim_white_space(*content_type)) : std::string();
    if (ct.empty()) ct = "unknown";
    auto shortened = truncate_hint(body, 1600);
    std::string out = "endpoint=" + std::string(endpoint) + " content_type=" + ct;
    out += trim_white_space(shortened).empty() ? " body=<empty>" : " body=" + shortened;
    return out;
}

AppError fal_queue_failure_error(const OnlineGenerateResponse& failed) {
    // The first text present wins, from the most specific to a fixed fallback. The 502 tells the
    // client that the upstream failed, and a code set earlier travels along.
    std::string message = failed.error ? *failed.error : failed.user_message ? *failed.user_message : "Fal queue request failed";
    std::string hint = failed.hint     ? *failed.hint
                       : failed.detail ? *failed.detail
                                       : "请检查 Fal Base URL、模型名称和 API Key。";
    auto e = AppError::with_hint(std::move(message), std::move(hint), 502);
    if (failed.code) e.with_code(*failed.code);
    return e;
}

// ---- Client --------------------------------------------------------------------------------

namespace asio = boost::asio;

namespace {

// What one queue request came back with: an answer, or the client's text for a failure to send.
struct Sent {
    std::optional<http::client::Response> response;
    std::string failure;
};

// A readable 2xx JSON answer of a status or result request, or the failure it ends the job with.
std::variant<bj::value, OnlineGenerateResponse> judge_poll_answer(const Sent& sent, std::string_view stage,
                                                                  const char* http_code, const std::string& url,
                                                                  const std::string& request_id) {
    // http_code labels a failed send and a non-2xx status; an unreadable body has a code of its
    // own. Each failure carries request_id, so the remote job can still be traced.
    if (!sent.response) {
        return comfly_failure_response_with_code(fmt::format("Fal queue {} request failed: {}", stage, sent.failure),
                                                 NETWORK_HINT, http_code, request_id);
    }
    const auto& response = *sent.response;
    if (!is_2xx(response.status)) {
        return comfly_failure_response_with_code(
            fmt::format("Fal queue {} request failed: HTTP {}", stage, llm::upstream::status_text(response.status)),
            truncate_hint(response.body, 2000), http_code, request_id);
    }
    std::string parse_error;
    auto answer = parse_json(response.body, parse_error);
    if (!answer) {
        return comfly_failure_response_with_code(
            fmt::format("Failed to parse Fal queue {} response: {}", stage, parse_error),
            queue_response_hint(url, visible_content_type(response), response.body), "comfly_poll_failed", request_id);
    }
    return std::move(*answer);
}

}  // namespace

// One coroutine for the whole job (submit, status loop, result): g++ 12 reports a false
// mismatched new/delete when a coroutine awaits another coroutine of the same file.
asio::awaitable<FalQueueOutcome> submit_and_poll_json(std::optional<std::string> api_key,
                                                      std::optional<std::string> active_request_key,
                                                      std::string endpoint, bj::value body) {
    const auto& client = server::utils::http::HTTP_LONG();
    auto submit_url = normalize_endpoint(endpoint);
    if (!submit_url) {
        co_return failure_response("Fal queue endpoint is not supported", "请检查 Base URL 是否为有效的 Fal 模型提交地址。");
    }
    SPDLOG_INFO("[OnlineMedia] Fal queue submit json endpoint={}", *submit_url);

    Sent sent;
    auto submit = queue_request("POST", *submit_url, api_key);
    submit.headers.emplace_back("Content-Type", "application/json");
    submit.body = bj::serialize(body);
    try {
        sent.response = co_await client.send(std::move(submit));
    } catch (const http::client::Error& e) {
        sent.failure = e.what();
    }
    if (!sent.response) {
        // A failed send throws here, while the poll and result stages turn the same error into a
        // returned failure with the request id. At this point no id is known.
        throw AppError::internal("Fal queue submit request failed: " + sent.failure).with_code("provider_fal_http_error");
    }
    if (!is_2xx(sent.response->status)) {
        co_return failure_response_with_code(
            "Fal queue submit failed: HTTP " + llm::upstream::status_text(sent.response->status),
            truncate_hint(sent.response->body, 2000), "provider_fal_http_error");
    }
    std::string parse_error;
    auto answer = parse_json(sent.response->body, parse_error);
    if (!answer) {
        co_return failure_response("Failed to parse Fal queue submit response: " + parse_error,
                                   truncate_hint(sent.response->body, 2000));
    }
    // An "error" member without readable text does not end the job; the answer is then searched
    // for an id as usual.
    if (member_of(&*answer, "error")) {
        if (auto message = extract_provider_error_message(*answer)) co_return failure_response(*message, std::nullopt);
    }
    auto found_id = extract_request_id(*answer);
    // An answer without an id is taken as the finished result, so there is nothing to poll and the
    // job never enters the registry.
    if (!found_id) co_return FalQueueJsonResult{std::nullopt, std::move(*answer)};
    const std::string request_id = *found_id;

    auto named = extract_queue_request_endpoints(endpoint, *answer);
    // Kept in a local variable so that the entry exists from here to the end of the coroutine:
    // each co_return below, and an exception too, runs its destructor and clears the entry.
    auto registration = ActiveFalRequestRegistration::new_(active_request_key, endpoint, api_key, request_id);
    // A link named in the answer takes precedence; the built URL is the fallback.
    auto status_url = named.status_endpoint ? named.status_endpoint : build_request_endpoint(endpoint, request_id, "status");
    if (!status_url) co_return failure_response("Failed to build Fal queue status endpoint", std::nullopt);
    auto result_url =
        named.response_endpoint ? named.response_endpoint : build_request_endpoint(endpoint, request_id, "response");
    if (!result_url) co_return failure_response("Failed to build Fal queue result endpoint", std::nullopt);

    // Status loop.
    std::string last_status = "UNKNOWN";
    bool succeeded = false;
    for (int attempt = 1; attempt <= MAX_STATUS_ATTEMPTS && !succeeded; ++attempt) {
        // The first poll goes out at once. The shift gives 2000 << 0 = 2000 ms before attempt 2,
        // 4000 ms before attempt 3 and, capped at 2, 8000 ms before each later one.
        if (attempt >= 2) co_await http::timing::sleep_for(std::chrono::milliseconds(2000 << std::min(attempt - 2, 2)));
        Sent polled;
        auto status_request = queue_request("GET", *status_url, api_key);
        try {
            polled.response = co_await client.send(std::move(status_request));
        } catch (const http::client::Error& e) {
            polled.failure = e.what();
        }
        auto judged = judge_poll_answer(polled, "status", "provider_fal_status_http_error", *status_url, request_id);
        // A failed or unreadable poll ends the whole job at once instead of waiting for the next
        // attempt.
        if (auto* failed = std::get_if<OnlineGenerateResponse>(&judged)) co_return std::move(*failed);
        const auto& status_answer = std::get<bj::value>(judged);
        // A status answer can carry a newer result link, which replaces the one found at submit.
        if (auto newer = extract_queue_endpoint(endpoint, status_answer, "response_url")) result_url = std::move(newer);
        last_status = extract_status(status_answer);
        if (is_success_status(last_status)) {
            succeeded = true;
        } else if (is_failure_status(last_status)) {
            auto reason = extract_failure_reason(status_answer).value_or("Fal queue task " + last_status);
            co_return comfly_failure_response_with_code(std::move(reason), truncate_hint(polled.response->body, 2000),
                                                        "comfly_task_failed", request_id);
        } else {
            SPDLOG_INFO("[OnlineMedia] Fal queue json status poll attempt={} status={}", attempt, last_status);
        }
    }
    if (!succeeded) {
        co_return comfly_failure_response_with_code(
            "Fal queue task timed out after " + std::to_string(MAX_STATUS_ATTEMPTS) + " attempts",
            "最后状态：" + last_status, "provider_fal_task_timeout", request_id);
    }

    // Result.
    Sent fetched;
    auto result_request = queue_request("GET", *result_url, api_key);
    try {
        fetched.response = co_await client.send(std::move(result_request));
    } catch (const http::client::Error& e) {
        fetched.failure = e.what();
    }
    auto judged = judge_poll_answer(fetched, "result", "provider_fal_result_http_error", *result_url, request_id);
    if (auto* failed = std::get_if<OnlineGenerateResponse>(&judged)) co_return std::move(*failed);
    auto& result = std::get<bj::value>(judged);
    // A 2xx result can still report an error in its body, so the HTTP status alone does not
    // decide.
    if (auto message = extract_fal_error_message(result)) {
        co_return comfly_failure_response_with_code(*message, truncate_hint(fetched.response->body, 2000),
                                                    "comfly_task_failed", request_id);
    }
    co_return FalQueueJsonResult{request_id, std::move(result)};
}

asio::awaitable<FalQueueJsonResult> submit_and_poll_json_result(std::optional<std::string> api_key,
                                                                std::optional<std::string> active_request_key,
                                                                std::string endpoint, bj::value body) {
    auto outcome = co_await submit_and_poll_json(std::move(api_key), std::move(active_request_key), std::move(endpoint),
                                                 std::move(body));
    if (auto* failed = std::get_if<OnlineGenerateResponse>(&outcome)) throw fal_queue_failure_error(*failed);
    co_return std::move(std::get<FalQueueJsonResult>(outcome));
}

// ---- Registry ------------------------------------------------------------------------------

ActiveFalRequestRegistration ActiveFalRequestRegistration::new_(const std::optional<std::string>& key,
                                                                std::string api_base,
                                                                const std::optional<std::string>& api_key,
                                                                std::string request_id) {
    std::optional<std::string> trimmed_key;
    if (key && !trim_white_space(*key).empty()) trimmed_key = std::string(trim_white_space(*key));
    if (trimmed_key) {
        std::optional<std::string> stored_key;
        if (api_key && !trim_white_space(*api_key).empty()) stored_key = std::string(trim_white_space(*api_key));
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        // A newer request under the same key replaces the older entry. request_id is copied here,
        // because it is moved into the registration below.
        r.entries.insert_or_assign(*trimmed_key, ActiveFalRequest{std::move(api_base), std::move(stored_key), request_id});
    }
    // Without a usable key nothing is stored, and the returned object has no key, so its
    // destructor does nothing.
    return ActiveFalRequestRegistration(std::move(request_id), std::move(trimmed_key));
}

// A moved-from optional still holds a value, so key_ is reset by std::exchange; otherwise the old
// object would also try to clear an entry when it is destroyed.
ActiveFalRequestRegistration::ActiveFalRequestRegistration(ActiveFalRequestRegistration&& o) noexcept
    : request_id_(std::move(o.request_id_)), key_(std::exchange(o.key_, std::nullopt)) {}

ActiveFalRequestRegistration::~ActiveFalRequestRegistration() {
    if (key_) clear_active_request(*key_, request_id_);
}

// Returns a copy, since the lock ends with the call and the entry may vanish right after. Keys are
// stored trimmed and compared exactly, so pass them trimmed.
std::optional<ActiveFalRequest> active_request_for_key(std::string_view key) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(key);
    if (it == r.entries.end()) return std::nullopt;
    return it->second;
}

void clear_active_request(std::string_view key, std::string_view request_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(key);
    // The id is compared so that a finished job cannot remove the entry of a newer one under the
    // same key.
    if (it != r.entries.end() && it->second.request_id == request_id) r.entries.erase(it);
}

}  // namespace velmor::server::routes::online_media::fal_queue
