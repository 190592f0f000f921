/*
 * Reads a model's reply, whole or streamed, into one JSON response. A JSON body is parsed and
 * returned directly; otherwise read() takes the "data:" lines one by one, ingest() merges each
 * chunk into the ToolStream, and finish() checks that the stream completed and assembles the
 * result. Text is forwarded while it arrives, but tool calls are held back until finish(), because
 * their arguments come in fragments that are not valid JSON on their own. finish() moves the
 * collected state out, so it must be the last call on a stream.
 */
#include "server/routes/llm/stream/tool_stream.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "json/json.hpp"
#include "server/routes/llm/stream/errors.hpp"
#include "server/routes/llm/stream/responses_api.hpp"
#include "server/routes/llm/stream/upstream.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::llm::tool_stream {
namespace {

namespace bj = boost::json;
using utils::storage::trim_white_space;

const bj::value* at(const bj::value& v, std::string_view pointer) {
    boost::system::error_code ec;
    return v.find_pointer(pointer, ec);
}

// Accepts tab and printable ASCII only. A Content-Type with any other byte is ignored by read(),
// which then treats the body as an event stream.
bool visible_header_value(std::string_view v) {
    for (unsigned char c : v) {
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

// The empty id and name are placeholders: a call whose fragments never fill them is rejected by
// valid_tool_call.
bj::object new_tool_call() {
    return bj::object{{"id", ""}, {"type", "function"}, {"function", bj::object{{"name", ""}, {"arguments", ""}}}};
}

// A missing or non-string member counts as empty, so the first fragment starts the string and
// later ones extend it.
void append_to(bj::object& function, std::string_view member, std::string_view fragment) {
    auto& slot = function[member];
    std::string current = slot.is_string() ? std::string(slot.get_string()) : std::string();
    current.append(fragment);
    slot = current;
}

// Arguments must parse to a JSON object: "{}" passes, while empty text, "[1]" or a cut-off {"q":
// fails. This is meaningful only after the last fragment has arrived.
bool valid_tool_call(const bj::value& call) {
    const auto* id = at(call, "/id");
    if (!id || !id->is_string() || id->get_string().empty()) return false;
    const auto* name = at(call, "/function/name");
    if (!name || !name->is_string() || name->get_string().empty()) return false;
    const auto* args = at(call, "/function/arguments");
    std::string_view text = args && args->is_string() ? std::string_view(args->get_string()) : std::string_view();
    boost::system::error_code ec;
    auto parsed = bj::parse(text, ec);
    return !ec && parsed.is_object();
}

AppError bare_502(std::string message) { return AppError::new_(std::move(message), 502); }

}  // namespace

// Keeps the stored text and the forwarded pieces identical and in the same order; without a
// channel the text is still collected for finish().
void ToolStream::add_text(std::string_view piece, const TextSender* text_tx) {
    if (piece.empty()) return;
    text.append(piece);
    if (text_tx) text_tx->send(std::string(piece));
}

void ToolStream::ingest(const bj::value& chunk, const TextSender* text_tx, bool gemini) {
    if (const auto* obj = chunk.if_object()) {
        if (const auto* error = obj->if_contains("error")) throw bare_502(bj::serialize(*error));
    }
    auto finish = classify_llm_stream_finish(chunk, gemini);
    // Checked before any content is read, so a truncated or rejected chunk adds and forwards
    // nothing. Text sent for earlier chunks has already gone out.
    if (finish.finish == LlmStreamFinish::Truncated || finish.finish == LlmStreamFinish::Rejected) {
        throw build_llm_stream_finish_error(finish.finish, finish.reason);
    }
    if (gemini) {
        if (const auto* list = at(chunk, "/candidates/0/content/parts"); list && list->is_array()) {
            for (const auto& part : list->get_array()) {
                const auto* po = part.if_object();
                const auto* thought = po ? po->if_contains("thought") : nullptr;
                // Thought text is left out of both the visible text and the collected parts; a
                // thought part without "text" is still kept.
                if (thought && thought->is_bool() && thought->get_bool() && po->contains("text")) continue;
                if (const auto* t = po ? po->if_contains("text") : nullptr; t && t->is_string()) add_text(t->get_string(), text_tx);
                parts.push_back(part);
            }
        }
        if (finish.finish == LlmStreamFinish::Completed) finished = true;
        if (const auto* obj = chunk.if_object()) {
            if (!response.is_object()) response = bj::object();
            auto& out = response.get_object();
            // A shallow merge in which the latest value of each member wins. Only the first
            // candidate is kept, and its members are merged one by one, so a chunk carrying just a
            // finish reason does not erase the others. "content" is overwritten as well, which is
            // why the parts are gathered separately and put back by finish().
            for (const auto& [key, value] : *obj) {
                if (key == "candidates") {
                    if (!value.is_array() || value.get_array().empty() || !value.get_array()[0].is_object()) continue;
                    auto& slot = out["candidates"];
                    if (!slot.is_array()) slot = bj::array{bj::object()};
                    auto& first = slot.get_array()[0];
                    if (!first.is_object()) first = bj::object();
                    for (const auto& [k, v] : value.get_array()[0].get_object()) first.get_object()[k] = v;
                } else {
                    out[key] = value;
                }
            }
        }
        return;
    }
    if (const auto* content = at(chunk, "/choices/0/delta/content"); content && content->is_string()) {
        add_text(content->get_string(), text_tx);
    }
    if (const auto* deltas = at(chunk, "/choices/0/delta/tool_calls"); deltas && deltas->is_array()) {
        for (const auto& delta : deltas->get_array()) {
            // A missing, negative or non-integer index means call 0. The index ties fragments
            // together, so pieces of several calls may arrive interleaved.
            std::uint64_t key = 0;
            if (const auto* idx = at(delta, "/index")) {
                if (idx->is_uint64()) key = idx->get_uint64();
                else if (idx->is_int64() && idx->get_int64() >= 0) key = static_cast<std::uint64_t>(idx->get_int64());
            }
            auto [it, fresh] = tool_calls.try_emplace(key, bj::value());
            if (fresh) it->second = new_tool_call();
            auto& call = it->second.get_object();
            // The id is replaced, whereas name and arguments are appended: {"q": followed by "x"}
            // becomes {"q":"x"}.
            if (const auto* id = at(delta, "/id"); id && id->is_string()) call["id"] = *id;
            auto& fn_slot = call["function"];
            if (!fn_slot.is_object()) fn_slot = bj::object();
            if (const auto* name = at(delta, "/function/name"); name && name->is_string()) {
                append_to(fn_slot.get_object(), "name", name->get_string());
            }
            if (const auto* args = at(delta, "/function/arguments"); args && args->is_string()) {
                append_to(fn_slot.get_object(), "arguments", args->get_string());
            }
        }
    }
    // Marks completion without ending the read, since a chunk with usage may still follow the
    // finish reason.
    if (const auto* reason = at(chunk, "/choices/0/finish_reason"); reason && reason->is_string()) finished = true;
    if (const auto* obj = chunk.if_object()) {
        // A null usage is skipped so that it cannot overwrite figures already received.
        if (const auto* usage = obj->if_contains("usage"); usage && !usage->is_null()) {
            if (!response.is_object()) response = bj::object();
            response.get_object()["usage"] = *usage;
        }
    }
}

// Refuses a stream that ended without a completion signal, so a partial answer is never returned
// as a full one.
bj::value ToolStream::finish(bool gemini) && {
    if (!finished) throw build_llm_stream_incomplete_error();
    if (!response.is_object()) response = bj::object();
    auto& out = response.get_object();
    if (gemini) {
        // Rebuilds each missing level down to content, then replaces the last chunk's parts with
        // those collected from the whole stream.
        auto& candidates = out["candidates"];
        if (!candidates.is_array() || candidates.get_array().empty()) candidates = bj::array{bj::object()};
        auto& first = candidates.get_array()[0];
        if (!first.is_object()) first = bj::object();
        auto& content = first.get_object()["content"];
        if (!content.is_object()) content = bj::object();
        content.get_object()["parts"] = std::move(parts);
        return std::move(response);
    }
    bj::array calls;
    for (auto& [index, call] : tool_calls) {
        // One invalid call fails the whole response rather than being dropped.
        if (!valid_tool_call(call)) throw build_llm_stream_incomplete_error();
        calls.push_back(std::move(call));
    }
    bj::object message{{"role", "assistant"}, {"content", text}, {"tool_calls", std::move(calls)}};
    // The finish reason is "stop" even when there are tool calls, so callers have to look at
    // "tool_calls", which is an empty array when there are none.
    out["choices"] = bj::array{bj::object{{"message", std::move(message)}, {"finish_reason", "stop"}}};
    return std::move(response);
}

boost::asio::awaitable<bj::value> read(http::client::StreamingResponse& response, const TextSender* text_tx, bool gemini) {
    // A substring match, so "application/json; charset=utf-8" qualifies. This path bypasses
    // ToolStream: nothing is sent on text_tx, and finish() does not check the tool calls.
    if (auto type = response.header("Content-Type");
        type && visible_header_value(*type) && type->find("application/json") != std::string::npos) {
        std::string body;
        std::optional<AppError> failure;
        try {
            body = co_await response.read_all();
        } catch (const http::client::Error& e) {
            failure = upstream::build_transport_error(e);
        }
        if (failure) throw std::move(*failure);
        try {
            co_return json::parse(body);
        } catch (const std::exception& e) {
            throw build_llm_parse_error(e.what());
        }
    }

    responses_api::SseLineReader reader(response);
    ToolStream stream;
    for (;;) {
        auto line = co_await reader.next();
        if (!line) break;
        if (auto* bad = std::get_if<Utf8DecodeError>(&*line)) throw bare_502(bad->description);
        auto trimmed = trim_white_space(std::get<std::string>(*line));
        // Skips blank lines, comments and other event fields. Each "data:" line is parsed as a
        // complete JSON chunk of its own.
        if (trimmed.size() < 5 || !trimmed.starts_with("data:")) continue;
        auto payload = trim_white_space(trimmed.substr(5));
        if (payload.empty()) continue;
        if (payload == "[DONE]") {
            // The marker counts as completion even if no finish reason was seen.
            stream.finished = true;
            break;
        }
        bj::value chunk;
        try {
            chunk = json::parse(payload);
        } catch (const std::exception& e) {
            throw bare_502(std::string("Agent 流式响应格式异常：") + e.what());
        }
        stream.ingest(chunk, text_tx, gemini);
        // Gemini reading stops at the completing chunk; the chat format reads on to "[DONE]" or
        // the end of the body.
        if (gemini && stream.finished) break;
    }
    co_return std::move(stream).finish(gemini);
}

}  // namespace velmor::server::routes::llm::tool_stream
