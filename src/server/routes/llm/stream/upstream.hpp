// The upstream error builders and log truncation that every LLM stream reader shares with the LLM
// client: transport failures become AppErrors with a stable code and a Chinese hint, and long
// texts are cut by characters for logs and error texts. Pure functions (build_transport_error
// also writes one error line); safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/client/client.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::llm::upstream {

// The text itself when it has at most `limit` characters (Unicode scalar values), otherwise its
// first `limit` characters followed by "...[truncated]". Never cuts inside a character.
std::string truncate_for_log(std::string_view text, std::size_t limit);

// A request that got no answer (or whose body broke off): 504 llm_upstream_timeout, 502
// llm_upstream_connect_failed, llm_upstream_request_failed, llm_upstream_response_body_error or
// llm_upstream_transport_error, with details "transport_error_kind=.. retryable=.. cause=..".
AppError build_transport_error(const http::client::Error& error);

// "503 Service Unavailable": the number and its standard reason phrase, or "<unknown status code>".
std::string status_text(unsigned status);
// The reason phrase alone; "<unknown status code>" when none.
std::string reason_phrase(unsigned status);

}  // namespace velmor::server::routes::llm::upstream
