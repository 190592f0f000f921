// Where the chat-completions shape and the OpenAI Responses shape meet. Every LLM request here is
// built as a chat-completions payload; convert_payload turns it into a Responses request body, and
// convert_output_to_openai_message turns a Responses result back into one assistant message. That
// message keeps the output items a later request must replay under "_responses_output", so the
// conversation stays in chat form elsewhere while a Responses endpoint gets its own items back.
// Pure functions that never fail (unusable members are dropped); safe from any thread.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace velmor::server::routes::llm_responses_contract {

// The Responses request body; a payload that is not an object gives {"store":false,"input":[]}.
boost::json::object convert_payload(const boost::json::value& payload);
// {"role":"assistant","content",...} with "tool_calls" and "_responses_output" when there are any.
boost::json::object convert_output_to_openai_message(const boost::json::value& output);

// The text of a message's "content": a string, the concatenated texts of an array, or an
// object's "text"/"content".
std::string extract_message_text(const boost::json::value* content);
// Appends every text found in the value (recursively through "text", "content", "parts",
// "value", "output_text" and "delta").
void append_text(std::string& buffer, const boost::json::value& value);
std::optional<boost::json::object> convert_tool(const boost::json::value& tool);
std::optional<boost::json::object> openai_tool_call_to_item(const boost::json::value& tool_call);
std::optional<boost::json::value> responses_replay_item(const boost::json::value& item);

}  // namespace velmor::server::routes::llm_responses_contract
