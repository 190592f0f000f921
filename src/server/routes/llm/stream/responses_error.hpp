// Error events of an OpenAI Responses stream ("error", "response.failed", "response.incomplete"):
// reading their message and mapping the provider's code to this system's code, status and
// Chinese guidance. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "server/utils/error.hpp"

namespace velmor::server::routes::llm::responses_error {

// The message of an error-type event; none for every other event.
std::optional<std::string> event_message(const boost::json::value& event);

// The mapped error: "LLM Responses stream error: {code}: {message}", with the Chinese text as
// hint and user message.
AppError event_error(const boost::json::value& event, const std::string& message);

}  // namespace velmor::server::routes::llm::responses_error
