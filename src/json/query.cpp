// URL query strings for json::from_query. Scalar texts are parsed by the rules (and refused
// with the messages) of the integer, float and bool text parsers the system's messages follow.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "json/json.hpp"

namespace velmor::json::detail {
namespace {

// Returns -1 for a non-hex character, which decode_component tests before it combines two digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length in bytes of the valid UTF-8 character at p, or 0 if there is none. p must be below e,
// because p[0] is read before any length check.
std::size_t utf8_length(const unsigned char* p, const unsigned char* e) {
    unsigned c = p[0];
    auto cont = [&](std::ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    // Bytes 0x80 to 0xBF cannot start a character, and 0xC0 and 0xC1 could only start overlong
    // forms of ASCII.
    if (c < 0xC2) return 0;
    if (c < 0xE0) return e - p >= 2 && cont(1) ? 2 : 0;
    if (c < 0xF0) {
        if (e - p < 3 || !cont(1) || !cont(2)) return 0;
        // After 0xE0 a low second byte would be an overlong form; after 0xED a high one would
        // encode a surrogate (U+D800 to U+DFFF).
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return 0;
        return 3;
    }
    if (c < 0xF5) {
        if (e - p < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        // The same idea for four bytes: 0xF0 guards against overlong forms, 0xF4 against values
        // above U+10FFFF.
        if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return 0;
        return 4;
    }
    return 0;
}

// Percent-decoding with '+' as space; malformed escapes stay as written and bytes that are
// not UTF-8 become U+FFFD.
std::string decode_component(std::string_view s) {
    // Escapes are decoded in full before UTF-8 is checked, since one character may span several:
    // "%C3%A9" becomes two bytes that are valid only together. Decoded bytes are not looked at
    // again, so "%2B" yields a plus sign and not a space.
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    std::string out;
    out.reserve(bytes.size());
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto* e = p + bytes.size();
    while (p < e) {
        std::size_t n = utf8_length(p, e);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Steps over one byte only, so a valid character right after a bad byte is kept.
            ++p;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII case in a only, so b must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

// Splits on '&' and '=' before decoding, so "%26" and "%3D" stay part of a key or value. Pairs
// keep their order and repeated keys are all returned; from_query_ decides about duplicates.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        // Skips the empty pieces of "a=1&&b=2" or a trailing '&'.
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        // Only the first '=' separates: "a=b=c" has the value "b=c", and a bare "a" has an empty
        // value.
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        out.emplace_back(decode_component(key), decode_component(value));
    }
    return out;
}

// A lone sign is a bad digit, not an empty string. min must be negative or zero and max at least 9
// for the limit tests to hold, which is true of the integer types query_read passes.
std::int64_t query_signed(std::string_view s, std::int64_t min, std::int64_t max) {
    if (s.empty()) throw data_error("cannot parse integer from empty string");
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        if (s.size() == 1) throw data_error("invalid digit found in string");
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Digit by digit, so an overflow is found before a later bad digit, as the reference does.
    std::int64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) throw data_error("invalid digit found in string");
        int d = c - '0';
        if (negative) {
            // Negative numbers are built downwards so that min itself is reachable without
            // overflow. With min = -128 and v = -12, digit 8 gives the bound -12 and passes, while
            // digit 9 gives -11 and is refused.
            if (v < (min + d) / 10) throw data_error("number too small to fit in target type");
            v = v * 10 - d;
        } else {
            if (v > (max - d) / 10) throw data_error("number too large to fit in target type");
            v = v * 10 + d;
        }
    }
    return v;
}

// Accepts a leading '+', but a '-' falls through to the digit test and is refused, even in "-0".
std::uint64_t query_unsigned(std::string_view s, std::uint64_t max) {
    if (s.empty()) throw data_error("cannot parse integer from empty string");
    if (s[0] == '+') {
        if (s.size() == 1) throw data_error("invalid digit found in string");
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) throw data_error("invalid digit found in string");
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v cannot wrap: with max = 255 and v = 25, digit 5 passes
        // (250 / 10 = 25) and digit 6 does not (249 / 10 = 24).
        if (v > (max - d) / 10) throw data_error("number too large to fit in target type");
        v = v * 10 + d;
    }
    return v;
}

// Checks the whole grammar by hand first, because strtod alone would also take leading spaces, hex
// floats and trailing text.
double query_float(std::string_view s) {
    if (s.empty()) throw data_error("cannot parse float from empty string");
    std::string_view body = s;
    bool negative = false;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    double sign = negative ? -1.0 : 1.0;
    if (iequals(body, "inf") || iequals(body, "infinity")) return sign * std::numeric_limits<double>::infinity();
    // The sign is dropped for NaN, so "-nan" reads like "nan".
    if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0, digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    // Counts digits on both sides of the point together, so "5." and ".5" pass but "." and a lone
    // sign do not.
    if (digits == 0) throw data_error("invalid float literal");
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) throw data_error("invalid float literal");
    }
    if (i != body.size()) throw data_error("invalid float literal");
    // strtod in the C locale takes "5." and ".5" and gives inf or 0 beyond the range.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminating zero, which a string_view does not promise. The sign was
    // stripped earlier and is multiplied back, so "-0" still gives negative zero.
    std::string text(body);
    return sign * strtod_l(text.c_str(), nullptr, c_locale);
}

// Exact match only: "TRUE", "1" and the empty value of a bare key are refused.
bool query_bool(std::string_view s) {
    if (s == "true") return true;
    if (s == "false") return false;
    throw data_error("provided string was not `true` or `false`");
}

std::string quote_for_message(std::string_view s) {
    // Cuts the first seven characters of describe's text; query_read writes its own "string " in
    // front of the result. The cut depends on describe's wording, so change the two together.
    return describe(boost::json::value(s)).substr(7);
}

}  // namespace velmor::json::detail
