/*
 * Walks text as UTF-8 code points and builds trimming, counting and cutting on that, next to
 * ASCII-only case folding and the masking of keys in text for logs. Trimming, counting and cutting
 * go through decode_at, so they agree on how malformed input is split. Functions that return a
 * view point into the caller's buffer and copy nothing, so that buffer has to outlive the result.
 */
#include "server/routes/llm/text_util.hpp"

#include <re2/re2.h>

#include "http/client/client.hpp"

namespace velmor::server::routes::llm {

namespace {

// Decodes one UTF-8 sequence at `i`; returns its length (1 for an invalid byte).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
    auto b = static_cast<unsigned char>(s[i]);
    // Zero marks a stray continuation byte or a lead above F7. The size check then keeps s[i + k]
    // below inside the text when a sequence is cut off.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        out = 0xFFFD;
        return 1;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb >> 6) != 2) {
            out = 0xFFFD;
            // Only the lead byte is consumed, so decoding resumes at the very next byte: E4 41 42
            // gives U+FFFD, then A, then B.
            return 1;
        }
        c = (c << 6) | (cb & 0x3F);
    }
    out = c;
    return len;
}

// Start of the sequence that ends just before `end`.
std::size_t prev_start(std::string_view s, std::size_t end) {
    // Needs end > 0. Three steps back suffice because a sequence has at most four bytes; the
    // result is a candidate that the caller has to confirm by decoding forward.
    std::size_t i = end - 1;
    std::size_t steps = 0;
    while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) >> 6) == 2) {
        --i;
        ++steps;
    }
    return i;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_ws(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        std::size_t n = decode_at(text, begin, c);
        if (!is_unicode_white_space(c)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = prev_start(text, end);
        char32_t c;
        std::size_t n = decode_at(text, start, c);
        // A decoded length that misses end means stray bytes at the tail, as in C2 A0 80, where C2
        // A0 is a space but 80 is left over; trimming stops there.
        if (start + n != end || !is_unicode_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_ws(text).empty(); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

bool iends_with_ascii(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        char32_t c;
        i += decode_at(text, i, c);
    }
    return n;
}

std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < limit && i < text.size(); ++n) {
        char32_t c;
        i += decode_at(text, i, c);
    }
    return text.substr(0, i);
}

std::string redact_secrets(std::string_view text) {
    static const RE2 bearer(R"((?i)(bearer\s+)[A-Za-z0-9._~+/=-]{6,})");
    static const RE2 jwt(R"([A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})");
    static const RE2 key_shape(R"(\b(sk|pk|rk|ak|key|fal)-[A-Za-z0-9_-]{6,})");
    static const RE2 google_key(R"(AIza[0-9A-Za-z_-]{20,})");
    static const RE2 query_value(
        R"((?i)([?&](?:key|api_key|apikey|api-key|token|access_token|auth|signature|sig|secret|password)=)[^&\s"']+)");
    static const RE2 header_value(R"((?i)((?:x-goog-api-key|x-api-key|api-key|authorization)\s*[:=]\s*)[^\s,;"']+)");
    std::string out(text);
    // Bearer has to run before header_value: "Authorization: Bearer abc123" first becomes
    // "Authorization: Bearer [REDACTED]", then "Authorization: [REDACTED] [REDACTED]". In the
    // other order header_value would replace the word Bearer and leave abc123 in the text.
    RE2::GlobalReplace(&out, bearer, R"(\1[REDACTED])");
    RE2::GlobalReplace(&out, jwt, "[REDACTED]");
    RE2::GlobalReplace(&out, key_shape, R"(\1-[REDACTED])");
    RE2::GlobalReplace(&out, google_key, "[REDACTED]");
    RE2::GlobalReplace(&out, query_value, R"(\1[REDACTED])");
    RE2::GlobalReplace(&out, header_value, R"(\1[REDACTED])");
    return out;
}

std::string log_url(std::string_view url) { return ::velmor::http::client::redact_url(url); }

}  // namespace velmor::server::routes::llm
