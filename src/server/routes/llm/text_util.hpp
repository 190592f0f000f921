// Small text helpers of the LLM client: Unicode white-space trimming, ASCII case folding,
// character-safe cutting and the redaction of secrets from texts bound for logs and errors.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::server::routes::llm {

bool is_unicode_white_space(char32_t c);
// Trims characters with the Unicode White_Space property from both ends.
std::string_view trim_ws(std::string_view text);
bool is_blank(std::string_view text);
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool iends_with_ascii(std::string_view text, std::string_view suffix);
// Removes every trailing "/".
std::string_view strip_trailing_slashes(std::string_view text);
// Number of Unicode scalar values (invalid bytes count one each).
std::size_t char_count(std::string_view text);
// The first `limit` characters, never splitting one.
std::string_view first_chars(std::string_view text, std::size_t limit);

// Masks bearer tokens, signed tokens, provider key shapes and key-like query values, so that
// an upstream body that echoes a key never reaches a log line, hint or detail text.
std::string redact_secrets(std::string_view text);
// A URL for logs: no user information, query or fragment.
std::string log_url(std::string_view url);

}  // namespace velmor::server::routes::llm
