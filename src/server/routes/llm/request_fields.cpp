/*
 * Decides whether an LLM request is meant for the server-provided line, refuses client settings
 * that must not be mixed with that line, and normalises the desktop task name. The functions only
 * read the parsed fields, and refusals leave as AppError. The refusal does not test
 * uses_server_provided itself, so the caller decides when it applies.
 */
#include "server/routes/llm/request_fields.hpp"

#include "server/routes/llm/text_util.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::llm {

namespace {
bool marks(const std::optional<std::string>& v, std::string_view marker) { return v && iequals_ascii(trim_ws(*v), marker); }
bool filled(const std::optional<std::string>& v) { return v && !is_blank(*v); }
}  // namespace

bool LlmProviderRequestFields::uses_server_provided() const {
    return marks(provider, SERVER_PROVIDED_LLM) || marks(provider_id, SERVER_PROVIDED_LLM) ||
           marks(credential_mode, "server_provided");
}

void reject_llm_server_client_config(const LlmProviderRequestFields& f) {
    // Text fields count only when non-blank, so an empty key passes; the other optionals count by
    // mere presence, so even a headers value of {} is refused.
    if (filled(f.api_key) || filled(f.api_base) || f.api_style || f.endpoint_mode || f.reasoning_effort || filled(f.model) ||
        filled(f.gemini_pipeline) || f.headers || filled(f.authorization) || f.provider_config)
        throw AppError::bad_request("服务器提供的 LLM 线路不接受客户端 key/base/model/style 配置。")
            .with_code("server_gateway_rejects_client_provider_config")
            .with_user_message("当前云服务线路由服务器配置模型与密钥，客户端不能混入本地模型配置。");
}

std::string normalize_desktop_llm_task(const std::optional<std::string>& task) {
    if (!task || is_blank(*task)) return "llm.chat";
    std::string t = ascii_lower(trim_ws(*task));
    if (t == "llm.chat" || t == "llm.agent" || t == "script.write" || t == "prompt.optimize") return t;
    throw AppError::bad_request("桌面端云服务密钥租约任务类型不受支持。");
}

}  // namespace velmor::server::routes::llm
