// The call operations of LlmClient: the plain send with retries and usage, the JSON-answer call,
// the tool-calling call over chat completions, Gemini, fal and Responses, and the multimodal call.
#include <spdlog/spdlog.h>

#include "json/json.hpp"
#include "server/routes/llm/client.hpp"
#include "server/routes/llm/fal_bridge.hpp"
#include "server/routes/llm/responses_stream.hpp"
#include "server/routes/llm/stream/errors.hpp"
#include "server/routes/llm/stream/responses_api.hpp"
#include "server/routes/llm/stream/tool_stream.hpp"
#include "server/routes/llm/text_util.hpp"
#include "server/routes/llm/upstream.hpp"
#include "server/routes/llm_responses_contract.hpp"

namespace velmor::server::routes::llm {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace hc = ::velmor::http::client;

// Sorting gives the same log text whatever order the provider sent, so a reply holding "usage" and
// "choices" yields "choices,usage". Only member names are listed, never their values. An empty
// object gives an empty string, which differs from the marker for a non-object.
std::string top_level_keys(const bj::value& v) {
    if (!v.is_object()) return "<non-object>";
    std::vector<std::string> keys;
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    std::sort(keys.begin(), keys.end());
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + keys[i];
    return out;
}

// The client's own key, whatever its shape, when an upstream echoes it back.
std::string without_key(std::string text, std::string_view key) {
    // A configured key with stray spaces around it must still match the bare key in an echoed
    // text.
    key = trim_ws(key);
    // Short keys are left alone because replacing them could mangle ordinary words. The limit also
    // keeps out the empty key, which would match at every position and make the loop below grow
    // the text without end.
    if (key.size() < 8) return text;
    // The step of 10 is the length of "[REDACTED]", so the search resumes just behind the marker
    // and never rescans what it has inserted.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 10)) text.replace(at, key.size(), "[REDACTED]");
    return text;
}

// Renders a reply for a log line. Redaction comes before the cut: if the text were cut first, a
// key lying across the limit would leave a fragment that no longer matches the full key.
std::string compact_cut(const bj::value& v, std::size_t limit, std::string_view key) {
    std::string text;
    try {
        text = json::write(v);
    } catch (const std::exception&) {
        // A value that can't be written must not fail the call it is being logged for, so a
        // placeholder takes its place.
        text = "<unserializable>";
    }
    return upstream::truncate_for_log(redact_secrets(without_key(std::move(text), key)), limit);
}

// Keeps a missing member apart from one that is present but null: a null pointer gives "absent", a
// JSON null gives "null", and the number 4096 gives "4096". Strings keep their JSON quotes.
std::string member_text(const bj::value* v) {
    if (!v) return "absent";
    return json::write(*v);
}

// The part shared by the request builders in this file. Authentication is left to the caller
// because the header differs by provider, and the timeout stays at the Request default unless the
// caller sets one.
hc::Request json_post(const std::string& url, const bj::value& body) {
    hc::Request r;
    r.method = "POST";
    r.url = url;
    r.headers.emplace_back("Content-Type", std::string(JSON_CONTENT_TYPE));
    r.body = json::write(body);
    return r;
}

// Turns any JSON failure into the LLM parse error, so callers see a malformed 2xx body as that
// error and not as an exception of the JSON library.
bj::value parse_reply(std::string_view body) {
    try {
        return json::parse(body);
    } catch (const std::exception& e) {
        throw build_llm_parse_error(e.what());
    }
}

// A transport failure while the body arrives is reported just like malformed JSON. Only hc::Error
// is translated and other exceptions pass through. The response is taken by reference, so the
// caller has to keep it alive until the await finishes.
asio::awaitable<std::string> read_all_or_parse_error(hc::StreamingResponse& response) {
    try {
        co_return co_await response.read_all();
    } catch (const hc::Error& e) {
        throw build_llm_parse_error(e.what());
    }
}

// Missing, null or array content all come back as an empty string, so callers need only one test
// for "no text".
std::string content_text(const bj::object& message) {
    auto* c = message.if_contains("content");
    return c && c->is_string() ? std::string(c->as_string()) : std::string{};
}

}  // namespace

// Builds the text without logging it. It expects the body after conversion, because the output
// limit sits under a different name in each request format. A chat body with max_tokens 4096 and
// no chain id gives "chain_id=unclassified endpoint_mode=chat_completions stream=false
// max_tokens=4096 max_output_tokens=absent generation_max_output_tokens=absent".
std::string llm_request_contract_line(const std::optional<std::string>& chain_id, std::string_view endpoint,
                                      const bj::value& body) {
    std::string id = chain_id && !is_blank(*chain_id) ? std::string(trim_ws(*chain_id)) : "unclassified";
    const bj::object* o = body.if_object();
    // A body that is not an object behaves as if every member were missing, so the line can still
    // be built.
    auto get = [&](std::string_view k) -> const bj::value* { return o ? o->if_contains(k) : nullptr; };
    const bj::value* stream = get("stream");
    const bj::value* gen = get("generationConfig");
    // Gemini bodies nest their limit one level down, hence the separate lookup.
    const bj::value* g = gen && gen->is_object() ? gen->as_object().if_contains("maxOutputTokens") : nullptr;
    return "[Velmor] llm_request_contract chain_id=" + id +
           " endpoint_mode=" + (responses_api::is_endpoint(endpoint) ? "responses" : "chat_completions") +
           " stream=" + (stream && stream->is_bool() && stream->as_bool() ? "true" : "false") +
           " max_tokens=" + member_text(get("max_tokens")) + " max_output_tokens=" + member_text(get("max_output_tokens")) +
           " generation_max_output_tokens=" + member_text(g);
}

void log_llm_request_contract(const std::optional<std::string>& chain_id, std::string_view endpoint, const bj::value& body) {
    SPDLOG_INFO("{}", llm_request_contract_line(chain_id, endpoint, body));
}

// Sends one chat-style payload and returns the text with its usage. The fal queue takes its own
// early exit; the other providers share one path: convert, send, check the status, parse, extract.
// The parameters are taken by value because they have to live in the coroutine frame across
// suspensions. An empty answer is thrown as an error, so a returned text has at least one
// character.
asio::awaitable<LlmTextResponse> LlmClient::send_request_with_usage(std::string endpoint, std::string authorization,
                                                                    bj::object payload) const {
    // Either the configured style or the address alone is enough to select the Gemini format.
    bool gemini = api_style == LlmApiStyle::google_native || llm_protocol::is_google_native_api_base_url(endpoint);
    bool responses = responses_api::is_endpoint(endpoint);
    auto label = chat_debug_label();
    std::string shown = log_url(endpoint);

    // fal works as a queue: the job is submitted and then polled with the API key, so the
    // authorization argument and the request builder below play no part. This branch also leaves
    // before the reasoning setting is applied.
    if (fal_bridge::is_fal_queue_endpoint(endpoint)) {
        bj::object job = convert_to_fal_llm_payload(payload);
        bj::value result = co_await fal_bridge::submit_and_poll_json(api_key, endpoint, bj::value(std::move(job)));
        std::string text = extract_text_response_with_depth(result, false, 4);
        // White space alone is only logged here and still returned; the throw below is for a text
        // of length zero.
        if (is_blank(text))
            SPDLOG_WARN("[Velmor] send_fal_llm_request: empty extracted response; endpoint={}, response={}", shown,
                        compact_cut(result, 500, api_key));
        if (label) append_chat_debug_log(*label, "endpoint=" + shown + " fal_extracted_len=" + std::to_string(text.size()));
        if (text.empty()) throw build_llm_empty_response_error();
        // The usage facts stay empty on this path, since none are read from the fal result.
        co_return LlmTextResponse{BillingUsageFacts{}, std::move(text)};
    }

    // Has to precede the conversion, which starts from the chat-completions form. A payload from
    // call_llm_json_preserving_output has already been through this step, so it runs twice on that
    // route.
    apply_reasoning_effort(payload);
    // Gemini is tested first, then Responses, and plain chat is sent as it stands. The chat case
    // moves the payload away, so only body may be used from here on.
    bj::value body = gemini ? bj::value(convert_to_google_payload(payload))
                     : responses ? bj::value(llm_responses_contract::convert_payload(payload))
                                 : bj::value(std::move(payload));
    log_llm_request_contract(debug_chain_id, endpoint, body);
    bool kimi = uses_kimi_code();
    std::string key = api_key;
    // A builder is passed instead of a finished request so that a fresh one can be made for each
    // attempt. It refers to locals of this coroutine, which stay alive because the send is awaited
    // here.
    auto build = [&endpoint, &body, &authorization, &key, gemini, kimi]() {
        hc::Request r = json_post(endpoint, body);
        if (kimi) r.headers.emplace_back("User-Agent", std::string(KIMI_CODE_USER_AGENT));
        // Gemini takes the bare key in its own header, so the prepared authorization value is not
        // sent to it.
        if (gemini) r.headers.emplace_back("x-goog-api-key", key);
        else r.headers.emplace_back("Authorization", authorization);
        return r;
    };
    // Named arguments: g++ 12 destroys owning temporaries of a co_await expression twice.
    std::string label_1 = "chat";
    upstream::RequestBuilder builder_1 = build;
    hc::StreamingResponse response = co_await upstream::send_request(std::move(label_1), std::move(builder_1));
    // Anything outside 200 to 299 is an error, including a redirect that gets this far. The body
    // is read first so that the provider's own explanation can go into the exception.
    if (response.status < 200 || response.status > 299) {
        std::string text = co_await upstream::read_body_lossy(response);
        throw upstream::build_status_error(response.status, text, 200);
    }
    std::string raw = co_await read_all_or_parse_error(response);
    bj::value reply = parse_reply(raw);
    // Usage is read from the provider's raw reply, because the text extracted below no longer
    // carries it.
    BillingUsageFacts facts = llm_usage_facts_from_provider_payload(reply);
    // A Responses reply is first turned into a chat message and its content taken; the other
    // formats are searched directly.
    std::string text = responses ? content_text(llm_responses_contract::convert_output_to_openai_message(reply))
                                 : extract_text_response_with_depth(reply, gemini, 4);
    // Logged before the empty check, so a reply that is about to be refused still leaves a trace.
    // The key list stays useful when the response itself is cut at 1200.
    if (label)
        append_chat_debug_log(*label, "endpoint=" + shown + " extracted_len=" + std::to_string(text.size()) +
                                          " top_level_keys=[" + top_level_keys(reply) + "] response=" +
                                          compact_cut(reply, 1200, api_key));
    // A chat or Gemini answer of two spaces ends with this warning and is returned, while the same
    // answer from Responses is refused below.
    if (is_blank(text))
        SPDLOG_WARN("[Velmor] send_request: empty extracted response; endpoint={}, top_level_keys=[{}], response={}", shown,
                    top_level_keys(reply), compact_cut(reply, 500, api_key));
    // A Responses answer of white space alone carries no answer either.
    if (text.empty() || (responses && is_blank(text))) throw build_llm_empty_response_error();
    co_return LlmTextResponse{std::move(facts), std::move(text)};
}

// The usual entry point, which calls the function below without asking it to preserve the raw
// output.
asio::awaitable<LlmJsonResponse> LlmClient::call_llm_json_with_usage(std::string system_prompt, std::string user_prompt,
                                                                     std::string gemini_pipeline) const {
    co_return co_await call_llm_json_preserving_output(std::move(system_prompt), std::move(user_prompt),
                                                       std::move(gemini_pipeline), false);
}

// Asks for an answer that is then decoded as JSON. Chat, Gemini and fal endpoints go through
// send_request_with_usage, while a Responses endpoint is streamed from here; both routes end in
// decode_json_output with the text, the usage and the same raw-output flag.
asio::awaitable<LlmJsonResponse> LlmClient::call_llm_json_preserving_output(std::string system_prompt,
                                                                            std::string user_prompt,
                                                                            std::string gemini_pipeline,
                                                                            bool preserve_raw_output) const {
    // The order matters: the base address comes from the configuration, and the endpoint and the
    // authorization header both depend on that base.
    LlmProviderConfig config = resolve_provider_config();
    std::string base = resolve_base_url(config);
    std::string endpoint = build_endpoint(base, config);
    std::string authorization = build_auth_header(base);
    bool comfly_gemini = is_comfly_gemini_compatible(config, base);
    SPDLOG_INFO("[Velmor] Calling {} at {}", config.model, log_url(endpoint));
    bj::object payload;
    payload["model"] = config.model;
    payload["messages"] = bj::array{bj::object{{"role", "system"}, {"content", system_prompt}},
                                    bj::object{{"role", "user"}, {"content", user_prompt}}};
    payload["temperature"] = 0.7;
    apply_comfly_extras(payload, gemini_pipeline, comfly_gemini);
    // The shared send reads one complete JSON document, so streaming is switched off explicitly. A
    // Responses endpoint overrides this further down.
    if (comfly_gemini) payload["stream"] = false;
    apply_kimi_code_payload_settings(payload);
    apply_reasoning_effort(payload);

    if (!responses_api::is_endpoint(endpoint)) {
        LlmTextResponse r = co_await send_request_with_usage(endpoint, authorization, std::move(payload));
        co_return decode_json_output(r.text, std::move(r.usage_facts), preserve_raw_output);
    }
    // The reader used below consumes an event stream, so this must be set before the conversion
    // copies the payload into body.
    payload["stream"] = true;
    bj::value body = llm_responses_contract::convert_payload(payload);
    log_llm_request_contract(debug_chain_id, endpoint, body);
    bool kimi = uses_kimi_code();
    auto build = [&endpoint, &body, &authorization, kimi]() {
        hc::Request r = json_post(endpoint, body);
        r.headers.emplace_back("Authorization", authorization);
        if (kimi) r.headers.emplace_back("User-Agent", std::string(KIMI_CODE_USER_AGENT));
        return r;
    };
    // With both senders null, neither search events nor text pieces are forwarded and the stream
    // is only gathered into one message.
    auto read = [](hc::StreamingResponse& response) { return parse_stream_response(response, nullptr, nullptr, false); };
    upstream::ResponsesOptions options{false, true};
    // Named arguments: g++ 12 destroys owning temporaries of a co_await expression twice.
    std::string label_2 = "responses_json";
    upstream::RequestBuilder builder_2 = build;
    bj::value message = co_await upstream::send_responses_request(std::move(label_2), std::move(builder_2), options, read);
    // A message that is not an object, or has no text content, becomes an empty string. Unlike the
    // shared send, this route raises no empty-answer error itself and leaves the outcome to the
    // decoder.
    std::string text = message.is_object() ? content_text(message.as_object()) : std::string{};
    // The stream reader hands back a message and not the raw reply, so the usage has to be read
    // from that message.
    BillingUsageFacts facts = llm_usage_facts_from_message(message);
    co_return decode_json_output(text, std::move(facts), preserve_raw_output);
}

// Takes ready-made messages, so their content can be parts such as images as well as text. It only
// assembles the payload: the reasoning setting, the format conversion and the empty-answer check
// all happen in send_request_with_usage, for Responses endpoints too.
asio::awaitable<LlmTextResponse> LlmClient::call_llm_multimodal_with_usage(std::vector<bj::value> messages,
                                                                           std::string gemini_pipeline) const {
    LlmProviderConfig config = resolve_provider_config();
    std::string base = resolve_base_url(config);
    // Refused as a bad request before an endpoint is built or anything is sent.
    if (base.empty()) throw AppError::bad_request("Invalid base URL: empty or missing");
    std::string endpoint = build_endpoint(base, config);
    std::string authorization = build_auth_header(base);
    bool comfly_gemini = is_comfly_gemini_compatible(config, base);
    SPDLOG_INFO("[Velmor] call_llm_multimodal: endpoint={}, model={}", log_url(endpoint), config.model);
    bj::object payload;
    payload["model"] = config.model;
    payload["messages"] = bj::array(messages.begin(), messages.end());
    payload["temperature"] = 0.7;
    apply_comfly_extras(payload, gemini_pipeline, comfly_gemini);
    if (comfly_gemini) payload["stream"] = false;
    apply_kimi_code_payload_settings(payload);
    co_return co_await send_request_with_usage(std::move(endpoint), std::move(authorization), std::move(payload));
}

// Runs one model turn with tools and returns an OpenAI-style message whatever the provider. The
// payload is built once in chat form, then the branches are tried in order: Gemini, fal,
// Responses, and chat completions for the rest. It does not execute tools itself; the caller finds
// the requested calls under tool_calls.
asio::awaitable<bj::object> LlmClient::call_llm_with_tools(std::vector<bj::value> messages, std::vector<bj::value> tools,
                                                           std::string gemini_pipeline,
                                                           std::optional<web_search::AgentWebSearchTransport> transport,
                                                           std::optional<SearchEventSender> search_event_sender) const {
    using web_search::AgentWebSearchTransport;
    LlmProviderConfig config = resolve_provider_config();
    std::string base = resolve_base_url(config);
    std::string endpoint = build_endpoint(base, config);
    std::string authorization = build_auth_header(base);
    bool gemini = api_style == LlmApiStyle::google_native || llm_protocol::is_google_native_api_base_url(endpoint);
    bool responses = responses_api::is_endpoint(endpoint);
    bool streaming = text_delta_sender.has_value();
    // Each search transport exists in one request format only, so a mismatch is reported here
    // before any request goes out.
    if (transport == AgentWebSearchTransport::OpenaiResponses && !responses)
        throw agent_web_search_unsupported("openai_responses search requires a Responses endpoint");
    if (transport == AgentWebSearchTransport::GoogleNative && !gemini)
        throw agent_web_search_unsupported("google_native search requires a Google Native endpoint");
    std::string transport_debug =
        !transport ? "None"
                   : std::string("Some(") +
                         (*transport == AgentWebSearchTransport::OpenaiResponses ? "OpenaiResponses" : "GoogleNative") + ")";
    SPDLOG_INFO("[Velmor] call_llm_with_tools: model={}, endpoint={}, tools={}, web_search={}", config.model,
                log_url(endpoint), tools.size(), transport_debug);

    bj::object payload;
    payload["model"] = config.model;
    payload["messages"] = bj::array(messages.begin(), messages.end());
    payload["temperature"] = 0.7;
    // Streaming follows from whether someone listens for text pieces. The Responses branch later
    // forces it on.
    payload["stream"] = streaming;
    // Asks the model for at most one tool call per turn.
    payload["parallel_tool_calls"] = false;
    // Streamed chat completions leave out token counts unless this option asks for them, and the
    // usage facts would then be missing.
    if (streaming && !gemini && !responses) payload["stream_options"] = bj::object{{"include_usage", true}};
    // With no tools the member is left out instead of being sent as an empty array.
    if (!tools.empty()) payload["tools"] = bj::array(tools.begin(), tools.end());
    if (transport == AgentWebSearchTransport::OpenaiResponses) {
        // The search tool joins the caller's list: two tools become three entries, and without
        // tools it is the only one.
        if (!payload.contains("tools")) payload["tools"] = bj::array{};
        payload["tools"].as_array().emplace_back(bj::object{{"type", "web_search"}});
        payload["tool_choice"] = "auto";
        // Requests the source addresses of each search, which are not part of the default output.
        payload["include"] = bj::array{"web_search_call.action.sources"};
    }
    if (is_comfly_gemini_compatible(config, base)) {
        if (!payload.contains("tools")) payload["tools"] = nullptr;
        // Done after the search tool was added, so the list is cleaned in its final form.
        sanitize_gemini_compatible_tools(payload["tools"]);
        apply_comfly_extras(payload, gemini_pipeline, true);
    }
    apply_kimi_code_payload_settings(payload);
    apply_reasoning_effort(payload);
    // Both pointers are null when nobody listens. One refers to a parameter in this coroutine's
    // frame and the other to a member of the client, so the client must outlive the awaited call.
    const SearchEventSender* search_tx = search_event_sender ? &*search_event_sender : nullptr;
    const TextDeltaSender* text_tx = text_delta_sender ? &*text_delta_sender : nullptr;

    if (gemini) {
        // Gemini selects streaming through a different address, and send_google_tool_request then
        // picks its reader from the same text_delta_sender.
        std::string url = streaming ? build_stream_endpoint(base, config) : endpoint;
        co_return co_await send_google_tool_request(std::move(payload), transport == AgentWebSearchTransport::GoogleNative,
                                                    std::move(url), search_tx);
    }
    if (fal_bridge::is_fal_queue_endpoint(endpoint)) {
        LlmTextResponse r = co_await send_request_with_usage(endpoint, authorization, std::move(payload));
        // The fal route yields plain text only, so it is wrapped as an assistant message without
        // tool_calls, and no text pieces are sent while it runs.
        bj::value message = bj::object{{"role", "assistant"}, {"content", r.text}};
        attach_llm_usage_facts_to_message(message, std::move(r.usage_facts));
        co_return std::move(message.as_object());
    }
    if (responses) {
        // The reader handles only a stream, so this holds even without a text listener; text_tx is
        // then null and the pieces are just collected.
        payload["stream"] = true;
        bool web_search = transport == AgentWebSearchTransport::OpenaiResponses;
        bj::value body = llm_responses_contract::convert_payload(payload);
        log_llm_request_contract(debug_chain_id, endpoint, body);
        auto build = [&endpoint, &body, &authorization]() {
            hc::Request r = json_post(endpoint, body);
            r.headers.emplace_back("Authorization", authorization);
            // The only builder here that sets its own limit, 600 seconds for each request it
            // makes.
            r.timeout = std::chrono::seconds(600);
            return r;
        };
        // The pointers and the flag are captured by value, so the reader depends only on the
        // senders they point to.
        auto read = [search_tx, text_tx, web_search](hc::StreamingResponse& response) {
            return parse_stream_response(response, search_tx, text_tx, web_search);
        };
        upstream::ResponsesOptions options{web_search, false};
        // Named arguments: g++ 12 destroys owning temporaries of a co_await expression twice.
        std::string label_3 = "responses_tools";
        upstream::RequestBuilder builder_3 = build;
        bj::value message = co_await upstream::send_responses_request(std::move(label_3), std::move(builder_3), options, read);
        bool has_calls = message.is_object() && message.as_object().contains("tool_calls") &&
                         message.as_object().at("tool_calls").is_array();
        SPDLOG_INFO("[Velmor] call_llm_with_tools: responses stream has_tool_calls={}", has_calls);
        co_return std::move(message.as_object());
    }

    bool kimi = uses_kimi_code();
    // The payload is spent here. The builder refers to body, which therefore has to stay unchanged
    // until the send has finished.
    bj::value body(std::move(payload));
    log_llm_request_contract(debug_chain_id, endpoint, body);
    auto build = [&endpoint, &body, &authorization, kimi]() {
        hc::Request r = json_post(endpoint, body);
        r.headers.emplace_back("Authorization", authorization);
        if (kimi) r.headers.emplace_back("User-Agent", std::string(KIMI_CODE_USER_AGENT));
        return r;
    };
    // Named arguments: g++ 12 destroys owning temporaries of a co_await expression twice.
    std::string label_4 = "tools";
    upstream::RequestBuilder builder_4 = build;
    hc::StreamingResponse response = co_await upstream::send_request(std::move(label_4), std::move(builder_4));
    if (response.status < 200 || response.status > 299) {
        std::string text = co_await upstream::read_body_lossy(response);
        throw upstream::build_status_error(response.status, text, 300);
    }
    bj::value reply;
    if (streaming) {
        // The stream is gathered into the same "choices" shape as a plain reply, so the code below
        // serves both cases. The last argument is true for Gemini streams and false here.
        reply = co_await tool_stream::read(response, text_tx, false);
    } else {
        std::string raw = co_await read_all_or_parse_error(response);
        reply = parse_reply(raw);
    }
    // Points into reply, which must not be changed while it is in use. Further choices are
    // ignored.
    const bj::value* first = nullptr;
    if (auto* ch = reply.is_object() ? reply.as_object().if_contains("choices") : nullptr;
        ch && ch->is_array() && !ch->as_array().empty())
        first = &ch->as_array()[0];
    // A 2xx answer without any choice carries no answer: an empty success would hide the fault.
    if (!first) {
        SPDLOG_WARN("[Velmor] call_llm_with_tools: reply without choices; top_level_keys=[{}]", top_level_keys(reply));
        throw build_llm_empty_response_error();
    }
    // Stands in when the first choice has no message member. A real message is copied out, since
    // reply is still needed for its usage.
    bj::value message = bj::object{{"content", ""}};
    if (auto* m = first->is_object() ? first->as_object().if_contains("message") : nullptr) message = *m;
    attach_llm_usage_facts_to_message(message, llm_usage_facts_from_provider_payload(reply));
    // Read only for the log line, where a missing or non-string reason appears as "stop".
    auto* fr = first->is_object() ? first->as_object().if_contains("finish_reason") : nullptr;
    bool has_calls = message.is_object() && message.as_object().contains("tool_calls") &&
                     message.as_object().at("tool_calls").is_array();
    SPDLOG_INFO("[Velmor] call_llm_with_tools: finish_reason={}, has_tool_calls={}",
                fr && fr->is_string() ? std::string(fr->as_string()) : std::string("stop"), has_calls);
    // A choice with a null message would make as_object throw, so it becomes a message with empty
    // content.
    if (!message.is_object()) message = bj::object{{"content", ""}};
    co_return std::move(message.as_object());
}

// The Gemini branch of call_llm_with_tools. It converts the chat payload, sends it, and converts
// the reply back to an OpenAI-style message with search data and usage attached. The address has
// to match text_delta_sender: the streaming one when it is set, the plain one otherwise.
asio::awaitable<bj::object> LlmClient::send_google_tool_request(bj::object tool_payload, bool google_search, std::string url,
                                                                const SearchEventSender* search_tx) const {
    bj::value body(convert_to_google_tool_payload(tool_payload, google_search));
    std::string key = api_key;
    auto build = [&url, &body, &key]() {
        hc::Request r = json_post(url, body);
        r.headers.emplace_back("x-goog-api-key", key);
        return r;
    };
    // Named arguments: g++ 12 destroys owning temporaries of a co_await expression twice.
    std::string label_5 = "google_tool";
    upstream::RequestBuilder builder_5 = build;
    hc::StreamingResponse response = co_await upstream::send_request(std::move(label_5), std::move(builder_5));
    if (response.status < 200 || response.status > 299) {
        std::string text = co_await upstream::read_body_lossy(response);
        // Only a request that asked for search can fail this way. The separate error lets the
        // caller tell "search not supported" from an ordinary HTTP failure, and its text is
        // redacted before it is cut to 300.
        if (google_search && is_google_search_compat_error(static_cast<std::uint16_t>(response.status), text))
            throw agent_web_search_unsupported("Google Native web search was rejected with HTTP " +
                                               upstream::status_text(response.status) + ": " +
                                               upstream::truncate_for_log(redact_secrets(text), 300));
        throw upstream::build_status_error(response.status, text, 300);
    }
    bj::value reply;
    // Both readers deliver a reply in Gemini's own shape, which the conversion below expects.
    if (text_delta_sender) {
        reply = co_await tool_stream::read(response, &*text_delta_sender, true);
    } else {
        std::string raw = co_await read_all_or_parse_error(response);
        reply = parse_reply(raw);
    }
    bj::value message(convert_google_tool_response_to_openai_message(reply));
    // Read from the converted message, so it has to follow the conversion.
    auto meta = web_search::web_search_metadata_from_message(message);
    // The events go out together once the whole reply has been read, not while the model is still
    // searching.
    if (search_tx)
        for (const auto& e : meta.events) search_tx->send(e);
    BillingUsageFacts facts = llm_usage_facts_from_provider_payload(reply);
    // Counts found in the message replace those in the usage facts. With a count of zero the facts
    // stay as the provider's payload gave them.
    if (meta.call_count != 0) {
        facts.web_search_calls = meta.call_count;
        facts.web_search_queries = meta.query_count;
    }
    attach_llm_usage_facts_to_message(message, std::move(facts));
    std::string finish = "stop";
    // Every level is checked because a blocked prompt can come back without candidates. The value
    // is used only in the log and stays "stop" if none is found.
    if (auto* c = reply.is_object() ? reply.as_object().if_contains("candidates") : nullptr;
        c && c->is_array() && !c->as_array().empty() && c->as_array()[0].is_object())
        if (auto* f = c->as_array()[0].as_object().if_contains("finishReason"); f && f->is_string())
            finish = std::string(f->as_string());
    bool has_calls = message.as_object().contains("tool_calls") && message.as_object().at("tool_calls").is_array();
    SPDLOG_INFO("[Velmor] call_llm_with_tools: finish_reason={}, has_tool_calls={}", finish, has_calls);
    co_return std::move(message.as_object());
}

}  // namespace velmor::server::routes::llm
