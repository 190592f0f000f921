/*
 * Turns a failing stream event into an AppError in two steps. event_message decides whether the
 * event is an error at all and picks the most specific text it carries; event_error takes that
 * text, looks the provider's code up in a fixed table and builds the error. The provider's own
 * text goes only into the error's first message, while the hint and the user message come from the
 * table.
 */
#include "server/routes/llm/stream/responses_error.hpp"

#include <string_view>

#include "server/routes/llm/stream/upstream.hpp"

namespace velmor::server::routes::llm::responses_error {
namespace {

struct Mapping {
    const char* code;
    std::uint16_t status;
    const char* hint;
};

// Codes must match exactly, case included; a missing or unlisted code gets the general 502 entry
// at the end. "model_overloaded", for example, gives 503 with "llm_upstream_overloaded". The
// returned pointers refer to string literals, so the copy outlives the call.
Mapping map_provider_code(const std::optional<std::string>& provider) {
    struct Row {
        std::initializer_list<std::string_view> provider_codes;
        Mapping mapping;
    };
    static const Row rows[] = {
        {{"server_error", "internal_error", "internal_server_error"},
         {"llm_upstream_server_error", 502, "当前模型服务暂时不可用，请稍后重试。"}},
        {{"invalid_api_key", "authentication_error"},
         {"llm_upstream_unauthorized", 401, "当前模型线路鉴权失败，请检查 API Key 或重新登录。"}},
        {{"model_overloaded", "overloaded_error", "server_is_overloaded"},
         {"llm_upstream_overloaded", 503, "当前模型服务繁忙，请稍后重试，或切换其他模型线路。"}},
        {{"insufficient_quota", "usage_limit_reached", "organization_usage_limit_exceeded"},
         {"llm_upstream_quota_exceeded", 429, "当前模型线路额度不足，请检查额度或切换线路后重试。"}},
        {{"rate_limit_exceeded"}, {"llm_upstream_rate_limited", 429, "当前模型请求过于频繁，请稍后重试。"}},
        {{"context_length_exceeded"},
         {"llm_context_length_exceeded", 400, "本轮内容超过模型上下文上限，请缩短内容或新建对话。"}},
    };
    if (provider) {
        for (const auto& row : rows) {
            for (auto c : row.provider_codes) {
                if (c == *provider) return row.mapping;
            }
        }
    }
    return {"llm_responses_stream_error", 502, "上游模型未能完成本轮响应，请稍后重试。"};
}

// The error_code overload makes a missing path a null result instead of an exception, so callers
// can probe one location after another.
const boost::json::value* at_pointer(const boost::json::value& v, std::string_view pointer) {
    boost::system::error_code ec;
    return v.find_pointer(pointer, ec);
}

}  // namespace

std::optional<std::string> event_message(const boost::json::value& event) {
    const auto* obj = event.if_object();
    if (!obj) return std::nullopt;
    const auto* type = obj->if_contains("type");
    if (!type || !type->is_string()) return std::nullopt;
    std::string_view t = type->get_string();
    if (t != "error" && t != "response.failed" && t != "response.incomplete") return std::nullopt;

    const boost::json::value* error = at_pointer(event, "/response/error");
    // A JSON null counts as absent here. An incomplete response with "error": null and no
    // top-level "error" therefore falls through to the event itself and, with no "message" there,
    // to incomplete_details.reason, for example "max_output_tokens".
    if (!error || error->is_null()) error = obj->if_contains("error");
    // Covers the flat form, where {"type": "error", "message": "x"} yields "x".
    if (!error) error = &event;
    if (const auto* eo = error->if_object()) {
        if (const auto* m = eo->if_contains("message"); m && m->is_string()) return std::string(m->get_string());
    }
    if (error->is_string()) return std::string(error->get_string());
    if (const auto* reason = at_pointer(event, "/response/incomplete_details/reason"); reason && reason->is_string()) {
        return std::string(reason->get_string());
    }
    return "上游模型未完成响应。";
}

AppError event_error(const boost::json::value& event, const std::string& message) {
    std::optional<std::string> provider;
    // The first of these members that exists decides, even when it is not a string.
    for (auto pointer : {"/response/error/code", "/error/code", "/code"}) {
        // A null at /response/error/code ends the search with no provider code, which selects the
        // general entry even if /code holds a string.
        if (const auto* c = at_pointer(event, pointer)) {
            if (c->is_string()) provider = std::string(c->get_string());
            break;
        }
    }
    auto mapping = map_provider_code(provider);
    auto e = AppError::with_hint("LLM Responses stream error: " + provider.value_or("") + ": " +
                                     upstream::truncate_for_log(message, 500),
                                 mapping.hint, mapping.status);
    e.with_code(mapping.code);
    e.with_user_message(mapping.hint);
    return e;
}

}  // namespace velmor::server::routes::llm::responses_error
