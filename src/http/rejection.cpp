/*
 * Builds each refusal from a fixed head and a variable tail and throws it as a Rejection; no
 * function here returns, so callers need nothing after the call.
 */
#include "http/rejection.hpp"

namespace velmor::http::rejection {

namespace {
[[noreturn]] void refuse(unsigned status, std::string_view head, std::string_view tail = {}) {
    std::string text;
    text.reserve(head.size() + tail.size());
    text.append(head).append(tail);
    throw Rejection(status, std::move(text));
}
}  // namespace

void json_content_type() { refuse(415, kJsonContentType); }
// Malformed JSON gives 400; JSON that parses but does not fit the target type gives 422.
void json_syntax(std::string_view located) { refuse(400, kJsonSyntax, located); }
void json_data(std::string_view located) { refuse(422, kJsonData, located); }
void query(std::string_view message) { refuse(400, kQuery, message); }
void body_too_large() { refuse(413, kBuffer, kLengthLimit); }
void body_unreadable(std::string_view reason) { refuse(400, kBuffer, reason); }
void invalid_url(std::string_view reason) { refuse(400, kInvalidUrl, reason); }
void unparsable_param(std::string_view value, std::string_view type_name) {
    std::string reason = "Cannot parse `";
    reason.append(value).append("` to a `").append(type_name).append("`");
    // Value abc and type i32 give: Invalid URL: Cannot parse `abc` to a `i32`
    invalid_url(reason);
}

}  // namespace velmor::http::rejection
