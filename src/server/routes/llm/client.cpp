/*
 * Turns a configured LlmClient into the parts of an HTTP request: base URL, endpoint,
 * authorization value and payload adjustments. Construction settles the custom base and the
 * endpoint mode. After that, resolve_provider_config picks a default base and model name,
 * resolve_base_url lets a custom base win over that default, and the endpoint and authorization
 * builders work from the base they are handed. Unusable models, bases and endpoints end as
 * bad-request errors before anything is sent. The debug log at the end stands apart and writes
 * only when an environment variable turns it on.
 */
#include "server/routes/llm/client.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/app_utils.hpp"
#include "json/json.hpp"
#include "server/routes/llm/fal_bridge.hpp"
#include "server/routes/llm/text_util.hpp"
#include "server/routes/llm/url_checks.hpp"

namespace velmor::server::routes::llm {

namespace {

namespace bj = boost::json;

std::string https(std::string_view host, std::string_view path) { return "https://" + std::string(host) + std::string(path); }

// Encodes without '=' padding, as compact signed tokens require. Three bytes give four characters,
// a tail of one byte gives two and a tail of two gives three: "Man" becomes "TWFu", "Ma" becomes
// "TWE" and "M" becomes "TQ".
std::string base64url(const unsigned char* data, std::size_t n) {
    static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < n because n is unsigned: n - 2 would wrap around for inputs of zero or
    // one byte.
    for (; i + 2 < n; i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += A[(v >> 18) & 63], out += A[(v >> 12) & 63], out += A[(v >> 6) & 63], out += A[v & 63];
    }
    // The leftover bytes sit at the top of the 24-bit group, so the bits that pad the last
    // character are zero.
    if (i + 1 == n) {
        unsigned v = data[i] << 16;
        out += A[(v >> 18) & 63], out += A[(v >> 12) & 63];
    } else if (i + 2 == n) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += A[(v >> 18) & 63], out += A[(v >> 12) & 63], out += A[(v >> 6) & 63];
    }
    return out;
}

std::string base64url(std::string_view s) { return base64url(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// Empty pieces are kept, so the count is one more than the number of dots: "a.b" gives two parts,
// "a." gives "a" and "", and "" gives one empty part. build_auth_header depends on this count.
std::vector<std::string> split_dots(std::string_view s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto p = s.find('.', start);
        parts.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return parts;
}

// Builds header.claims.signature, where the HMAC-SHA256 covers exactly the text that is sent
// before the last dot. That text is therefore built once and used for both; encoding the claims a
// second time could break the match.
std::string bigmodel_token(std::string_view id, std::string_view secret) {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    // A clock before the epoch signs with time 0 rather than a negative stamp.
    std::int64_t now_ms = since.count() < 0 ? 0 : duration_cast<milliseconds>(since).count();
    std::string header = R"({"alg":"HS256","sign_type":"SIGN"})";
    bj::object claims;
    claims["api_key"] = id;
    // Both stamps are in milliseconds, and the token lapses five minutes after it is made: a
    // timestamp of 1000 gives an exp of 301000.
    claims["exp"] = now_ms + 300000;
    claims["timestamp"] = now_ms;
    std::string signing = base64url(header) + "." + base64url(json::write_in_order(claims));
    // The buffer fits the largest digest OpenSSL offers; mac_len reports the 32 bytes SHA-256
    // really fills, and only those are encoded, into 43 characters.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &mac_len);
    return signing + "." + base64url(mac, mac_len);
}

// The variable is read on each call. Unset, blank or any word other than the four below means off;
// case and surrounding spaces do not matter.
bool debug_log_enabled() {
    const char* v = std::getenv("VELMOR_ENABLE_LLM_DEBUG_LOG");
    if (!v) return false;
    std::string s = ascii_lower(trim_ws(v));
    return s == "1" || s == "on" || s == "yes" || s == "true";
}

// Either the declared style or the base itself is enough, so a client with no style but a native
// Google base still gets Google URLs. Both endpoint builders ask here and so agree.
bool is_gemini_line(const LlmClient& c, std::string_view base_url) {
    return c.api_style == LlmApiStyle::google_native || llm_protocol::is_google_native_api_base_url(base_url);
}

// Final gate for the endpoint builders: a base without a scheme, such as "host/v1", fails here
// instead of reaching the HTTP client.
std::string checked_endpoint(std::string url) {
    if (url.starts_with("https://") || (url.starts_with("http://") && url.size() >= 7)) return url;
    throw AppError::bad_request("Invalid endpoint URL: " + log_url(url));
}

}  // namespace

std::string gemini_default_base() { return https(GEMINI_API_HOST, "/v1beta"); }
std::string comfly_default_base() { return https(COMFLY_API_HOST, "/v1"); }
std::string kimi_code_default_base() { return https(KIMI_API_HOST, "/coding/v1"); }
std::string bigmodel_default_base() { return https(BIGMODEL_API_HOST, "/api/paas/v4"); }
std::string openai_default_base() { return https(OPENAI_API_HOST, "/v1"); }

// The google_native and comfly styles always leave with a base, the default when none is given.
// Other styles keep api_base unset if the caller gave none, and resolve_base_url then falls back
// to the provider default.
LlmClient LlmClient::new_with_endpoint_mode(std::string api_key, std::string model, std::optional<std::string> api_base,
                                            std::optional<LlmApiStyle> api_style,
                                            std::optional<LlmEndpointMode> endpoint_mode) {
    LlmClient c;
    c.api_key = std::move(api_key);
    c.model = std::move(model);
    c.api_style = api_style;
    if (api_style == LlmApiStyle::google_native) {
        std::string b = api_base ? std::string(strip_trailing_slashes(trim_ws(*api_base))) : "";
        c.api_base = b.empty() ? gemini_default_base() : b;
        c.endpoint_mode = LlmEndpointMode::chat_completions;
        return c;
    }
    if (api_style == LlmApiStyle::comfly) {
        std::string b = api_base ? std::string(strip_trailing_slashes(trim_ws(*api_base))) : "";
        c.api_base = b.empty() ? comfly_default_base() : comfly::migrate_comfly_api_base_url(b);
    } else if (api_base) {
        c.api_base = comfly::migrate_comfly_api_base_url(*api_base);
    }
    // Responses survives only when it was asked for and the line is neither Kimi Code nor native
    // Google. A missing mode also forces chat, so endpoint_mode is dereferenced below only when it
    // holds a value.
    bool force_chat = api_style == LlmApiStyle::kimi_code || !endpoint_mode ||
                      (c.api_base && (llm_protocol::is_kimi_code_api_base_url(*c.api_base) ||
                                      llm_protocol::is_google_native_api_base_url(*c.api_base)));
    c.endpoint_mode = force_chat ? LlmEndpointMode::chat_completions : *endpoint_mode;
    return c;
}

// Consumes the client it is called on, so use it on a temporary or a moved client and keep the
// result. A blank id is stored as no id.
LlmClient LlmClient::with_debug_chain_id(std::optional<std::string> id) && {
    debug_chain_id.reset();
    if (id) {
        auto t = trim_ws(*id);
        if (!t.empty()) debug_chain_id = std::string(t);
    }
    return std::move(*this);
}

LlmClient LlmClient::with_text_delta_sender(std::optional<TextDeltaSender> sender) && {
    text_delta_sender = std::move(sender);
    return std::move(*this);
}

// Strips one prefix, in any case, and trims again: " Comfly-abc " gives "abc". A bare "comfly-"
// gives an empty model, which resolve_provider_config rejects.
LlmProviderConfig get_comfly_provider_config(std::string_view model) {
    std::string_view m = trim_ws(model);
    if (m.size() >= 7 && ascii_lower(m.substr(0, 7)) == "comfly-") m = trim_ws(m.substr(7));
    return {comfly_default_base(), std::string(m)};
}

// The google_native, comfly and kimi_code styles decide alone; otherwise the model prefix picks
// the base, and unknown names go to the Comfly default. "GLM-4.7" is sent in lower case, while
// other names keep the caller's spelling.
LlmProviderConfig LlmClient::resolve_provider_config() const {
    std::string m(trim_ws(model));
    if (m.empty()) throw AppError::bad_request("model is required");
    LlmProviderConfig cfg;
    auto style = api_style.value_or(LlmApiStyle::open_ai_compat);
    if (style == LlmApiStyle::google_native) {
        cfg = {gemini_default_base(), m};
    } else if (style == LlmApiStyle::comfly) {
        cfg = get_comfly_provider_config(m);
    } else if (style == LlmApiStyle::kimi_code) {
        cfg = {kimi_code_default_base(), m};
    } else {
        std::string l = ascii_lower(m);
        if (l == "glm-4.7") cfg = {bigmodel_default_base(), "glm-4.7"};
        else if (l.starts_with("comfly-")) cfg = get_comfly_provider_config(m);
        else if (l.starts_with("glm-")) cfg = {bigmodel_default_base(), m};
        else if (l.starts_with("gpt-") || l.starts_with("o1") || l.starts_with("o3")) cfg = {openai_default_base(), m};
        else cfg = {comfly_default_base(), m};
    }
    // Checked again because removing the prefix can leave nothing, as with the model "comfly-".
    if (is_blank(cfg.model)) throw AppError::bad_request("model is required");
    return cfg;
}

std::string LlmClient::resolve_base_url(const LlmProviderConfig& config) const {
    // An empty custom base counts as not set and falls through to the default.
    if (api_base && !api_base->empty()) {
        if (auto why = url_security::validate_api_base_url(*api_base)) {
            SPDLOG_WARN("[Velmor] Invalid custom API base URL, refusing the request: {}", *why);
            throw AppError::bad_request("Invalid API base URL: " + *why).with_code("llm_api_base_invalid");
        }
        return *api_base;
    }
    return config.base_url;
}

// The order matters: a native Google style or base rules Comfly out before the model prefix is
// considered. The provider default is consulted last, so a custom base elsewhere does not by
// itself exclude Comfly.
bool LlmClient::is_comfly_provider(std::string_view default_base, std::string_view base_url) const {
    if (api_style == LlmApiStyle::google_native) return false;
    if (llm_protocol::is_google_native_api_base_url(base_url)) return false;
    if (api_style == LlmApiStyle::comfly) return true;
    std::string m = ascii_lower(trim_ws(model));
    if (m.size() >= 7 && m.starts_with("comfly-")) return true;
    if (comfly::is_comfly_api_base_url(base_url)) return true;
    return comfly::is_comfly_api_base_url(default_base);
}

bool is_gemini_family_model(std::string_view model) {
    std::string m = ascii_lower(trim_ws(model));
    std::string_view v = m;
    while (v.starts_with("comfly-")) v.remove_prefix(7);
    return v.find("gemini") != std::string_view::npos;
}

bool LlmClient::is_comfly_gemini_compatible(const LlmProviderConfig& config, std::string_view base_url) const {
    return is_comfly_provider(config.base_url, base_url) && (is_gemini_family_model(model) || is_gemini_family_model(config.model));
}

// The views point at string literals, so they stay valid after the client is gone.
std::optional<std::string_view> LlmClient::chat_debug_label() const {
    if (!debug_chain_id) return std::nullopt;
    const auto& id = *debug_chain_id;
    if (id == "toolbar.prompt.default") return "toolbar_default_optimizer";
    if (id == "toolbar.prompt.seedance" || id == "toolbar.prompt.seedance25" ||
        id == "toolbar.prompt.seedance_reference_repair")
        return "toolbar_seedance_optimizer";
    return std::nullopt;
}

std::string LlmClient::build_endpoint(std::string_view base_url, const LlmProviderConfig& config) const {
    std::string b(strip_trailing_slashes(base_url));
    // The lower-case copy is for matching only; cuts are made on b, which keeps the path's own
    // case. The lengths agree, so 17 and 10 are the sizes of the two suffixes.
    std::string l = ascii_lower(b);
    if (is_gemini_line(*this, base_url)) return checked_endpoint(b + "/models/" + config.model + ":generateContent");
    // A fal queue address is itself the endpoint, so a chat or Responses suffix is cut off and the
    // endpoint mode plays no part.
    if (fal_bridge::is_fal_queue_endpoint(b)) {
        if (l.ends_with("/chat/completions")) b.resize(b.size() - 17);
        else if (l.ends_with("/responses")) b.resize(b.size() - 10);
        return checked_endpoint(b);
    }
    bool responses = endpoint_mode == LlmEndpointMode::responses;
    std::string suffix = responses ? "/responses" : "/chat/completions";
    std::string url;
    if (l.ends_with("/chat/completions")) url = responses ? b.substr(0, b.size() - 17) + "/responses" : b;
    else if (l.ends_with("/responses")) url = responses ? b : b.substr(0, b.size() - 10) + "/chat/completions";
    else if (l.ends_with("/v1")) url = b + suffix;
    else if (is_comfly_provider(config.base_url, base_url) && l.find("/v1") == std::string::npos) url = b + "/v1" + suffix;
    else url = b + suffix;
    return checked_endpoint(url);
}

// Only Gemini lines have a separate streaming URL; alt=sse makes Google answer with server-sent
// events rather than a JSON array.
std::string LlmClient::build_stream_endpoint(std::string_view base_url, const LlmProviderConfig& config) const {
    if (is_gemini_line(*this, base_url))
        return checked_endpoint(std::string(strip_trailing_slashes(base_url)) + "/models/" + config.model +
                                ":streamGenerateContent?alt=sse");
    return build_endpoint(base_url, config);
}

std::string LlmClient::build_auth_header(std::string_view base_url) const {
    // The host is cut after its first dot, so "a.b.c" is searched for as "b.c" and sibling hosts
    // of the same domain match too.
    bool bigmodel = model.find("glm") != std::string::npos ||
                    base_url.find(BIGMODEL_API_HOST.substr(BIGMODEL_API_HOST.find('.') + 1)) != std::string_view::npos;
    if (bigmodel) {
        auto parts = split_dots(api_key);
        // Only a key of the form id.secret is turned into a signed token; any other shape goes out
        // unchanged. The token is fresh on each call and short-lived, so a stored header goes
        // stale.
        if (parts.size() == 2) return "Bearer " + bigmodel_token(parts[0], parts[1]);
    }
    return "Bearer " + api_key;
}

bool LlmClient::uses_kimi_code() const {
    return api_style == LlmApiStyle::kimi_code || (api_base && llm_protocol::is_kimi_code_api_base_url(*api_base));
}

void LlmClient::apply_user_agent_header(http::client::Request& request) const {
    if (uses_kimi_code()) request.headers.emplace_back("User-Agent", std::string(KIMI_CODE_USER_AGENT));
}

// Only the exact value "premium" selects the first group; any other pipeline, the empty one
// included, gets "default". Without the flag the payload is untouched.
void LlmClient::apply_comfly_extras(bj::object& payload, std::string_view gemini_pipeline, bool flag) {
    if (!flag) return;
    payload["group"] = gemini_pipeline == "premium" ? "AZ-优质" : "default";
}

// Overwrites whatever the payload holds under these keys, so values set after this call would win
// over it.
void LlmClient::apply_kimi_code_payload_settings(bj::object& payload) const {
    if (!uses_kimi_code()) return;
    payload["temperature"] = 1.0;
    payload["max_tokens"] = 32768;
}

// Replaces a whole existing "reasoning" object, and leaves payloads for chat completions without
// one.
void LlmClient::apply_reasoning_effort(bj::object& payload) const {
    if (endpoint_mode != LlmEndpointMode::responses || !reasoning_effort) return;
    bj::object r;
    r["effort"] = as_str(*reasoning_effort);
    payload["reasoning"] = std::move(r);
}

void LlmClient::append_chat_debug_log(std::string_view label, std::string_view message) {
    if (!debug_log_enabled()) return;
    namespace fs = std::filesystem;
    // With an error code, create_directories does not throw; if the directory is missing, the open
    // below fails and the line is dropped without disturbing the request.
    std::error_code ec;
    fs::path dir = app::app_utils::app_data_dir() / "logs";
    fs::create_directories(dir, ec);
    // The log holds prompts and replies: readable by the owner only.
    int fd = ::open((dir / "velmor-llm-debug.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string line = "[" + std::to_string(secs < 0 ? 0 : secs) + "][" + std::string(label) + "] " +
                       redact_secrets(message) + "\n";
    // The whole line goes out in one write, and O_APPEND places each write at the end of the file,
    // so concurrent requests do not overwrite each other. A failed write is ignored.
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace velmor::server::routes::llm
