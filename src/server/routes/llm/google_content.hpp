// Conversion of OpenAI chat content (a string, or text, image_url, file and inline-data parts) to
// native Gemini parts. Lenient: content Gemini cannot take is left out. Pure; safe from any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmor::server::routes::llm::google_content {

boost::json::array convert_openai_content_to_google_parts(const boost::json::value& content);
std::optional<boost::json::object> convert_openai_part_to_google_part(const boost::json::value& part);
std::optional<boost::json::object> text_part(std::string_view text);
std::string compact_base64(std::string_view text);

}  // namespace velmor::server::routes::llm::google_content
