// Refusals of the typed extractors and the texts they answer with, kept in one place because
// clients match on them byte for byte. A Rejection thrown anywhere under a route becomes a
// plain-text response with its status; it is never logged as a failure of the service.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace velmor::http {

struct Rejection : std::exception {
    unsigned status;
    std::string text;
    Rejection(unsigned s, std::string t) : status(s), text(std::move(t)) {}
    const char* what() const noexcept override { return text.c_str(); }
};

namespace rejection {

inline constexpr std::string_view kJsonContentType =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntax = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonData =
    "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQuery = "Failed to deserialize query string: ";
inline constexpr std::string_view kBuffer = "Failed to buffer the request body: ";
inline constexpr std::string_view kLengthLimit = "length limit exceeded";
inline constexpr std::string_view kBoundary =
    "Invalid `boundary` for `multipart/form-data` request";
inline constexpr std::string_view kMultipartBody = "Error parsing `multipart/form-data` request";
inline constexpr std::string_view kInvalidUrl = "Invalid URL: ";
inline constexpr std::string_view kPanicked = "Service panicked";

[[noreturn]] void json_content_type();
[[noreturn]] void json_syntax(std::string_view located);
[[noreturn]] void json_data(std::string_view located);
[[noreturn]] void query(std::string_view message);
[[noreturn]] void body_too_large();
[[noreturn]] void body_unreadable(std::string_view reason);
[[noreturn]] void invalid_url(std::string_view reason);
// "Cannot parse `value` to a `i32`"
[[noreturn]] void unparsable_param(std::string_view value, std::string_view type_name);

}  // namespace rejection
}  // namespace velmor::http
