/*
 * Decides which key, base, model and mode an LLM request runs with, and opens billing where the
 * server pays. resolve_llm_endpoint_runtime follows one of three paths, a desktop credential
 * lease, the caller's own fields or a gateway profile, and each rewrites or reads the shared
 * fields before llm_client_from_fields builds the client. On the lease and gateway paths admin
 * overrides are applied last and so win. Only the gateway path yields a reservation, which the
 * holder of the runtime must close with settle_success or settle_failure; whichever comes first
 * takes it, and later calls do nothing.
 */
#include "server/routes/llm/endpoint_runtime.hpp"

#include <spdlog/spdlog.h>

#include "json/json.hpp"
#include "server/routes/llm/fal_bridge.hpp"
#include "server/routes/llm/text_util.hpp"

namespace velmor::server::routes::llm {

namespace {

namespace asio = boost::asio;

constexpr std::string_view ENDPOINT_MODE_INVALID = "服务器 LLM 线路 Endpoint Mode 不合法。";
constexpr std::string_view REASONING_INVALID = "服务器 LLM 线路思考强度不合法。";

AppError login_required() {
    return AppError::new_("Login required.", 401).with_code("auth_required").with_user_message("请先登录后再使用服务器提供的 LLM 线路。");
}

// The same text serves as the error message and as what the user is shown, so it must hold no
// internal detail.
AppError server_line_error(std::string_view message, const char* code) {
    return AppError::new_(std::string(message), 502).with_code(code).with_user_message(std::string(message));
}

// Absent, empty and whitespace-only values all count as missing.
bool filled(const std::optional<std::string>& v) { return v && !is_blank(*v); }

// Wraps the bare text as a JSON string so that the enum's own JSON reader parses it: kimi_code is
// read as "kimi_code" in quotes. A reader exception becomes nullopt, which lets each caller raise
// its own error.
std::optional<LlmApiStyle> read_style_json(const std::string& text) {
    try {
        return json::read<LlmApiStyle>(json::write(text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// The mode resolved here serves only the reasoning check; new_with_endpoint_mode gets the raw
// endpoint_mode and settles the client's mode itself. Key and model must be non-blank and are
// trimmed.
LlmClient llm_client_from_fields(const LlmProviderRequestFields& f) {
    LlmEndpointMode mode = llm_protocol::resolve_llm_endpoint_mode_for_reasoning(f.api_style, f.api_base, f.endpoint_mode);
    if (f.reasoning_effort && mode != LlmEndpointMode::responses) {
        std::string m = "服务器 LLM 思考强度仅支持 Responses 接口。";
        throw server_line_error(m, "server_llm_reasoning_effort_requires_responses");
    }
    if (!filled(f.api_key)) throw AppError::bad_request("API key is empty");
    if (!filled(f.model)) throw AppError::bad_request("model is required");
    LlmClient c = LlmClient::new_with_endpoint_mode(std::string(trim_ws(*f.api_key)), std::string(trim_ws(*f.model)),
                                                    f.api_base, f.api_style, f.endpoint_mode);
    c.reasoning_effort = f.reasoning_effort;
    return c;
}

// The first key that holds a non-blank string wins; a wrong type or a blank moves on to the
// second. With "endpoint_mode" blank and "endpointMode" set to "responses", the result is
// "responses".
std::optional<std::string> llm_admin_override_string(const boost::json::object& o, std::string_view first,
                                                     std::string_view second) {
    for (auto k : {first, second})
        if (auto* v = o.if_contains(k); v && v->is_string() && !is_blank(v->as_string()))
            return std::string(trim_ws(v->as_string()));
    return std::nullopt;
}

// Overrides can replace a field but not clear it: absent, blank or wrongly typed entries leave the
// earlier value in place.
void apply_llm_admin_overrides_to_fields(LlmProviderRequestFields& f, const boost::json::object& o) {
    if (auto p = llm_admin_override_string(o, "gemini_pipeline", "geminiPipeline")) f.gemini_pipeline = *p;
    if (auto m = llm_admin_override_string(o, "endpoint_mode", "endpointMode"))
        f.endpoint_mode = llm_protocol::parse_llm_endpoint_mode_config(m, ENDPOINT_MODE_INVALID);
    if (auto* r = o.if_contains("reasoning"); r && r->is_object())
        if (auto* e = r->as_object().if_contains("effort"); e && e->is_string()) {
            auto effort = llm_protocol::parse_llm_reasoning_effort_config(std::string(e->as_string()), REASONING_INVALID);
            // A value that parses to no effort keeps the one already set.
            if (effort) f.reasoning_effort = effort;
        }
}

// Does nothing without a lease id. The task and route checks come before the first write, so a
// mismatched lease leaves the fields as they were.
void apply_desktop_credential_material_to_llm_fields(LlmProviderRequestFields& f, const std::string& task) {
    if (!filled(f.desktop_credential_lease_id)) return;
    auto material = desktop_credentials::take_desktop_credential_material(std::string(trim_ws(*f.desktop_credential_lease_id)));
    if (!material) throw AppError::bad_request("桌面端云服务密钥租约不可用，请重新发起 LLM 请求。");
    if (material->task_type != task) throw AppError::bad_request("桌面端云服务密钥租约与 LLM 请求不匹配。");
    // A request that names no route accepts whichever route the lease carries.
    if (filled(f.provider_route) && trim_ws(*f.provider_route) != material->route_id)
        throw AppError::bad_request("桌面端云服务线路租约不匹配。");
    // The key is replaced unconditionally, and a blank one is caught later by
    // llm_client_from_fields. The model, base, style and mode are replaced only when the lease
    // fills them in.
    f.api_key = material->api_key;
    if (filled(material->model)) f.model = material->model;
    if (filled(material->api_base)) f.api_base = material->api_base;
    if (filled(material->api_style)) {
        auto style = read_style_json(*material->api_style);
        if (!style) throw AppError::bad_request("桌面端云服务线路 API Style 不合法。");
        f.api_style = style;
    }
    if (filled(material->endpoint_mode))
        f.endpoint_mode = llm_protocol::parse_llm_endpoint_mode_config(material->endpoint_mode, "桌面端云服务线路 Endpoint Mode 不合法。");
    apply_llm_admin_overrides_to_fields(f, material->admin_overrides);
}

// No reservation is reported as a missing login, so the caller gets either a real reservation or
// an exception. The usage facts are empty because nothing has been sent yet.
asio::awaitable<billing_store::BillingReservation> begin_server_llm_endpoint_billing(
    const std::optional<auth_store::AuthSessionRecord>& caller, const std::optional<std::string>& request_id,
    const std::string& task, const gateway::GatewayExecutionProfile& profile) {
    auto reservation = co_await billing_store::begin_online_media_billing_with_facts(caller, request_id, task, profile,
                                                                                     std::nullopt, BillingUsageFacts{});
    if (!reservation) throw login_required();
    co_return std::move(*reservation);
}

asio::awaitable<void> LlmEndpointRuntime::settle_success(BillingUsageFacts facts) {
    if (!billing_reservation) co_return;
    auto store = billing_store::server_billing_store();
    auto reservation = std::move(*billing_reservation);
    // Moving out of the optional leaves it engaged, so the reset is what marks the runtime as
    // settled. It comes before the co_await so that a second settle call during the suspension
    // finds nothing to charge.
    billing_reservation.reset();
    // Facts equal to a default value mean no usage was recorded, and the reservation is then
    // settled without actual figures.
    if (facts == BillingUsageFacts{}) co_await store->settle_usage(std::move(reservation), "success");
    else co_await store->settle_usage_with_actual(std::move(reservation), "success", std::move(facts));
}

asio::awaitable<void> LlmEndpointRuntime::settle_failure(const AppError& error) {
    if (!billing_reservation) co_return;
    auto store = billing_store::server_billing_store();
    auto reservation = std::move(*billing_reservation);
    billing_reservation.reset();
    // The refund carries the error's code as its reason, or a fixed one when the code is absent or
    // blank.
    std::string reason = error.code && !is_blank(*error.code) ? *error.code : "llm_endpoint_failed";
    co_await store->refund_usage(std::move(reservation), std::move(reason));
}

// The caller, request id and task are held by value in the coroutine, but fields is a reference:
// it must outlive the await, and it comes back rewritten.
asio::awaitable<LlmEndpointRuntime> resolve_llm_endpoint_runtime(std::optional<auth_store::AuthSessionRecord> caller,
                                                                 std::optional<std::string> request_id,
                                                                 LlmProviderRequestFields& fields, std::string task) {
    // A request that claims another task fails here, before a lease is taken or billing begins.
    if (filled(fields.task)) {
        std::string claimed = normalize_desktop_llm_task(fields.task);
        if (claimed != task)
            throw AppError::bad_request("LLM 请求任务类型与端点不匹配。")
                .with_code("llm_task_mismatch")
                .with_user_message("当前 LLM 线路任务类型与正在执行的功能不匹配。");
    }
    fields.task = task;
    bool leased = filled(fields.desktop_credential_lease_id);
    bool server = fields.uses_server_provided();
    // Must run before either path writes its own key and base into fields; afterwards those could
    // not be told apart from values the client sent.
    if (server || leased) reject_llm_server_client_config(fields);
    // A lambda because admin overrides may still change gemini_pipeline; reading it here would
    // miss them.
    auto pipeline = [&] { return fields.gemini_pipeline.value_or("premium"); };

    // A lease takes precedence over the server line, so a request with both needs no session and
    // opens no billing.
    if (leased) {
        apply_desktop_credential_material_to_llm_fields(fields, task);
        LlmClient client = llm_client_from_fields(fields);
        co_return LlmEndpointRuntime{std::move(client), pipeline(), std::nullopt};
    }
    if (!server) {
        LlmClient client = llm_client_from_fields(fields);
        co_return LlmEndpointRuntime{std::move(client), pipeline(), std::nullopt};
    }

    if (!caller) throw login_required();
    std::optional<std::string> hint;
    if (filled(fields.provider_route)) hint = std::string(trim_ws(*fields.provider_route));
    auto profiles = co_await gateway::resolve_gateway_execution_profiles_for_session(*caller, hint, task);
    // The second gateway call only finds out why no route is available, so that the user gets a
    // specific message and status.
    if (profiles.empty()) {
        auto why = co_await gateway::diagnose_gateway_route_unavailable_for_session(*caller, hint, task);
        throw AppError::new_(why.user_message, why.status).with_code(why.code).with_user_message(why.user_message);
    }
    // Only the first profile is used; there is no fallback to the others if it turns out
    // incomplete.
    gateway::GatewayExecutionProfile profile = std::move(profiles.front());
    if (is_blank(profile.api_key)) throw server_line_error("服务器 LLM 线路缺少 API Key。", "server_llm_api_key_missing");
    if (!filled(profile.api_base)) throw server_line_error("服务器 LLM 线路缺少 API Base。", "server_llm_api_base_missing");
    // A model equal to SERVER_PROVIDED_LLM, in any case, counts as missing, so that marker is not
    // sent as a model name.
    if (!filled(profile.model) || iequals_ascii(trim_ws(*profile.model), SERVER_PROVIDED_LLM))
        throw server_line_error("服务器 LLM 线路缺少模型配置。", "server_llm_model_missing");
    fields.api_key = std::string(trim_ws(profile.api_key));
    fields.api_base = std::string(trim_ws(*profile.api_base));
    fields.model = std::string(trim_ws(*profile.model));
    std::optional<std::string> style_text =
        gateway::gateway_profile_is_kimi_code(profile) ? std::optional<std::string>("kimi_code") : profile.api_style;
    // Cleared first, so a style left over from the request cannot apply to a server line whose
    // profile names none.
    fields.api_style.reset();
    if (style_text && !is_blank(*style_text)) {
        auto style = read_style_json(std::string(trim_ws(*style_text)));
        if (!style) throw server_line_error("服务器 LLM 线路 API Style 不合法。", "server_llm_api_style_invalid");
        fields.api_style = style;
    }
    fields.endpoint_mode = llm_protocol::parse_llm_endpoint_mode_config(profile.endpoint_mode, ENDPOINT_MODE_INVALID);
    apply_llm_admin_overrides_to_fields(fields, profile.metadata);
    // The profile checks above throw before this point, so they have nothing to refund.
    billing_store::BillingReservation reservation = co_await begin_server_llm_endpoint_billing(caller, request_id, task, profile);
    std::optional<LlmClient> client;
    // C++ does not allow co_await inside a catch handler, so the error is kept here and the refund
    // is awaited after the try block.
    std::optional<AppError> failure;
    try {
        client.emplace(llm_client_from_fields(fields));
    } catch (AppError& e) {
        failure = std::move(e);
    }
    if (failure) {
        // The reservation is released at once rather than left open until it expires.
        LlmEndpointRuntime pending{LlmClient{}, pipeline(), std::move(reservation)};
        // The temporary runtime exists only to carry the reservation into the refund; its default
        // client is not used.
        co_await pending.settle_failure(*failure);
        throw std::move(*failure);
    }
    // Ownership of the open reservation passes to the caller with the runtime.
    co_return LlmEndpointRuntime{std::move(*client), pipeline(), std::move(reservation)};
}

}  // namespace velmor::server::routes::llm
