/*
 * Strict one-pass JSON parsing over a borrowed text, which must outlive the Reader because p_
 * moves through it directly and strings without escapes are returned as views into it. Callers
 * either pull the text piece by piece (peek_ws, then the matching read, begin or next call) or let
 * parse_value build a whole Boost.JSON value. Errors leave as thrown Error objects whose line and
 * column are worked out from p_ at that moment, so how far p_ has advanced before a fail call is
 * part of the result. Strings with escapes are decoded into one shared scratch buffer that the
 * next such string overwrites. finish() is a separate last step that rejects text after the value.
 */
#include "json/reader.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <boost/json/value_stack.hpp>
#include <fmt/format.h>
#include <locale.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/writer.hpp"

namespace velmor::json {
namespace {

using Code = Reader::Code;

// The switch has no default, so compilers that check enum switches can point out a Code added
// without a text. The return after it only serves values outside the enumerators.
const char* code_text(Code code) {
    switch (code) {
        case Code::EofWhileParsingList: return "EOF while parsing a list";
        case Code::EofWhileParsingObject: return "EOF while parsing an object";
        case Code::EofWhileParsingString: return "EOF while parsing a string";
        case Code::EofWhileParsingValue: return "EOF while parsing a value";
        case Code::ExpectedColon: return "expected `:`";
        case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
        case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
        case Code::ExpectedSomeIdent: return "expected ident";
        case Code::ExpectedSomeValue: return "expected value";
        case Code::InvalidEscape: return "invalid escape";
        case Code::InvalidNumber: return "invalid number";
        case Code::NumberOutOfRange: return "number out of range";
        case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
        case Code::ControlCharacterWhileParsingString:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Code::KeyMustBeAString: return "key must be a string";
        case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
        case Code::TrailingComma: return "trailing comma";
        case Code::TrailingCharacters: return "trailing characters";
        case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
        case Code::RecursionLimitExceeded: return "recursion limit exceeded";
    }
    return "invalid JSON";
}

// Eof lets a caller tell text that stops too early from text that is malformed.
// UnexpectedEndOfHexEscape counts as Syntax: it is raised when a wrong byte follows a leading
// surrogate, not when the text ends.
Error::Kind code_kind(Code code) {
    switch (code) {
        case Code::EofWhileParsingList:
        case Code::EofWhileParsingObject:
        case Code::EofWhileParsingString:
        case Code::EofWhileParsingValue: return Error::Kind::Eof;
        default: return Error::Kind::Syntax;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// The first byte at or after p that ends a run of plain string text: a quote, a backslash or
// a control byte (or end). high is set when the run holds non-ASCII bytes, which then need
// UTF-8 validation.
inline const char* scan_plain(const char* p, const char* end, bool& high) {
#if defined(__SSE2__)
    // SSE2 has no unsigned byte comparison, so control bytes are found with a minimum: min(x,
    // 0x1F) equals x exactly when x is at most 0x1F. Bytes from 0x80 up are treated as unsigned
    // here and so do not stop the scan.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    __m128i seen = _mm_setzero_si128();
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                    _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (mask != 0) {
            // Keeps only the bits below the first stop byte. With mask 0b101000 the lowest set bit
            // is 0b1000, and minus one gives 0b0111, the three bytes before the stop. Non-ASCII
            // bytes after the stop belong to a later run and must not set high for this one.
            unsigned before = (mask & (0u - mask)) - 1;
            if (static_cast<unsigned>(_mm_movemask_epi8(x)) & before) high = true;
            if (_mm_movemask_epi8(seen)) high = true;
            return p + __builtin_ctz(mask);
        }
        // Whole blocks are only OR-ed together here. The top bits are tested once at the end of
        // the run, which keeps the loop short.
        seen = _mm_or_si128(seen, x);
        p += 16;
    }
    if (_mm_movemask_epi8(seen)) high = true;
#endif
    // Handles the last bytes, fewer than 16, after the block loop, and the entire run in builds
    // without SSE2. Both paths must stop at the same bytes.
    for (; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
        if (c >= 0x80) high = true;
    }
    return p;
}

// Length of the well-formed UTF-8 sequence at p, 0 when it is not one.
std::size_t utf8_length(const unsigned char* p, const unsigned char* e) {
    unsigned c = p[0];
    auto cont = [&](std::ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
    // 0x80 to 0xBF are continuation bytes, which cannot start a sequence, and 0xC0 and 0xC1 could
    // only start overlong forms of ASCII. ASCII itself also gives 0, so callers handle it before
    // calling.
    if (c < 0xC2) return 0;
    if (c < 0xE0) return e - p >= 2 && cont(1) ? 2 : 0;
    if (c < 0xF0) {
        // The length test comes first, so the short circuit keeps cont from reading at or past e.
        if (e - p < 3 || !cont(1) || !cont(2)) return 0;
        // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which has a
        // shorter form. After 0xED a second byte from 0xA0 up would encode a surrogate, U+D800 to
        // U+DFFF.
        if (c == 0xE0 && p[1] < 0xA0) return 0;
        if (c == 0xED && p[1] >= 0xA0) return 0;
        return 3;
    }
    if (c < 0xF5) {
        if (e - p < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        // After 0xF0 a second byte below 0x90 is an overlong form of something under U+10000.
        // After 0xF4 one from 0x90 up would exceed U+10FFFF, the last code point.
        if (c == 0xF0 && p[1] < 0x90) return 0;
        if (c == 0xF4 && p[1] >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// True when [p, e) is well-formed UTF-8. The three-byte case (CJK text) is checked inline.
bool valid_utf8(const unsigned char* p, const unsigned char* e) {
    while (p < e) {
        unsigned c = p[0];
        if (c < 0x80) {
            ++p;
            // Skips ASCII eight bytes at a time. Only whether some top bit is set matters, so byte
            // order plays no part, and memcpy allows the load at an unaligned address. Fewer than
            // eight remaining bytes go through the outer loop one by one.
            while (e - p >= 8) {
                std::uint64_t x;
                std::memcpy(&x, p, 8);
                if (x & kHigh) break;
                p += 8;
            }
            continue;
        }
        // A three-byte lead with fewer than three bytes left does not enter here. It falls to
        // utf8_length, which returns 0 for the cut sequence.
        if ((c & 0xF0) == 0xE0 && e - p >= 3) {
            unsigned c1 = p[1], c2 = p[2];
            if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return false;
            if (c == 0xE0 && c1 < 0xA0) return false;
            if (c == 0xED && c1 >= 0xA0) return false;
            p += 3;
            continue;
        }
        std::size_t len = utf8_length(p, e);
        if (len == 0) return false;
        p += len;
    }
    return true;
}

// Expects a code point up to U+10FFFF that is not a surrogate, which read_unicode_escape ensures.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Returns -1 for a byte that is not a hex digit, so the caller has to test the sign before using
// the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A string as the reader's messages quote it: in double quotes, with the escapes of a
// debug rendering.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Out-of-range decimal text: overflow is an error, underflow is zero. strtod in the C locale
// tells the two apart.
bool overflows(const char* begin, const char* end) {
    // Created once on first use and kept for the life of the process. Plain strtod would follow
    // the global locale, where the decimal separator may be a comma and "1.5" would then be read
    // only up to the point.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod needs a terminating zero, which a piece of the input text does not have.
    std::string text(begin, end);
    double d = strtod_l(text.c_str(), nullptr, c_locale);
    return std::isinf(d);
}

}  // namespace

// double_text keeps a decimal point or an exponent in the text, so a float 1 reads as `1.0` and is
// not mistaken for the integer `1`.
std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64: return fmt::format("integer `{}`", n.u);
        case Number::Kind::I64: return fmt::format("integer `{}`", n.i);
        case Number::Kind::F64: break;
    }
    return fmt::format("floating point `{}`", double_text(n.d));
}

// Scalars are shown with their value, while arrays and objects are only named by shape, so a
// message does not grow with the size of a container.
std::string describe(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
        case boost::json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
        case boost::json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
        case boost::json::kind::double_:
            return fmt::format("floating point `{}`", double_text(v.get_double()));
        case boost::json::kind::string: return "string " + quoted(v.get_string());
        case boost::json::kind::array: return "sequence";
        case boost::json::kind::object: return "map";
    }
    return "value";
}

// No position is passed, since a finished value no longer knows where it came from.
// Reader::locate() can add the current one to an error whose line is 0.
Error invalid_type(const boost::json::value& v, std::string_view expected) {
    return Error(Error::Kind::Data, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Reader::Reader(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

// Defined here because the header only forward-declares value_stack, and the unique_ptr member
// needs the complete type to delete it.
Reader::~Reader() = default;

// Lines count from 1. Since index is the number of bytes consumed, the column is that of the last
// of them, or 0 right after a newline. Columns count bytes, so a two-byte character advances by
// two. The text is walked from its start, a cost paid only when an error is raised.
void Reader::position_of(std::size_t index, std::size_t& line, std::size_t& column) const {
    line = 1;
    column = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (begin_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
}

void Reader::fail(Code code) const {
    std::size_t line, column;
    position_of(static_cast<std::size_t>(p_ - begin_), line, column);
    throw Error(code_kind(code), code_text(code), line, column);
}

void Reader::fail_peek(Code code) const {
    std::size_t line, column;
    auto index = static_cast<std::size_t>(p_ - begin_) + 1;
    // At the end of the text there is no next byte, so the index is held at the text's size and
    // the position equals the one fail() would give. Otherwise, in `{"a" 1}` a missing colon is
    // found with five bytes consumed and reported at column 6, the `1`.
    position_of(std::min(index, static_cast<std::size_t>(end_ - begin_)), line, column);
    throw Error(code_kind(code), code_text(code), line, column);
}

void Reader::fail_data(std::string message) const {
    std::size_t line, column;
    position_of(static_cast<std::size_t>(p_ - begin_), line, column);
    throw Error(Error::Kind::Data, std::move(message), line, column);
}

// Errors that already have a line keep it, so calling this at several levels does not move an
// error away from where it was first found.
void Reader::locate(Error& e) const {
    if (e.line == 0) position_of(static_cast<std::size_t>(p_ - begin_), e.line, e.column);
}

// Expects p_ on the first byte of the value, since peek() does not skip white space. Scalars are
// consumed first, so the reported position is their last byte, and a malformed one raises its own
// syntax error instead. For '[' and '{' nothing is consumed.
void Reader::invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case 'n': eat(); read_ident("ull"); found = "null"; break;
        case 't': eat(); read_ident("rue"); found = "boolean `true`"; break;
        case 'f': eat(); read_ident("alse"); found = "boolean `false`"; break;
        case '"': found = "string " + quoted(read_str()); break;
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                found = describe(read_number());
                break;
            }
            fail_peek(Code::ExpectedSomeValue);
    }
    fail_data(fmt::format("invalid type: {}, expected {}", found, expected));
}

std::string_view Reader::read_str() { return scan_str(scratch_); }

void Reader::read_string(std::string& out) {
    std::string_view s = scan_str(out);
    // With escapes the text was decoded into out already.
    if (!in_scratch_) out.assign(s);
    // The flag speaks only of scratch_, and this text was decoded into out.
    in_scratch_ = false;
}

// Decodes lazily: buf stays untouched, possibly with old content, until the first escape, and a
// string without escapes is returned as a view of the input. For `a\nb` the first escape clears
// buf, appends "a" and then the newline, and the closing quote appends "b". start marks the first
// byte not yet copied to buf.
std::string_view Reader::scan_str(std::string& buf) {
    ++p_;
    const char* start = p_;
    bool bad_utf8 = false;
    in_scratch_ = false;
    for (;;) {
        bool high = false;
        const char* run = p_;
        // Runs end at the end of the text or at an ASCII byte, and ASCII bytes never occur inside
        // a multi-byte sequence. Each run can therefore be validated alone without splitting a
        // valid character.
        p_ = scan_plain(p_, end_, high);
        // Like the reference reader, bad UTF-8 is reported once the string is complete.
        if (high && !valid_utf8(reinterpret_cast<const unsigned char*>(run),
                                reinterpret_cast<const unsigned char*>(p_)))
            bad_utf8 = true;
        if (p_ == end_) fail(Code::EofWhileParsingString);
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            std::string_view result;
            if (in_scratch_) {
                buf.append(start, p_);
                result = buf;
            } else {
                result = std::string_view(start, static_cast<std::size_t>(p_ - start));
            }
            // The quote is consumed before the UTF-8 error is raised, so that error is placed at
            // the closing quote. An unterminated string, a bad escape or a control byte met
            // earlier is reported in its place.
            ++p_;
            if (bad_utf8) fail(Code::InvalidUnicodeCodePoint);
            return result;
        }
        if (c == '\\') {
            if (!in_scratch_) {
                buf.clear();
                in_scratch_ = true;
            }
            buf.append(start, p_);
            ++p_;
            read_escape(buf);
            start = p_;
            continue;
        }
        // Consumed first so that fail() points at the control byte itself.
        ++p_;
        fail(Code::ControlCharacterWhileParsingString);
    }
}

void Reader::read_escape(std::string& out) {
    if (p_ == end_) fail(Code::EofWhileParsingString);
    char c = *p_++;
    switch (c) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': read_unicode_escape(out); break;
        default: fail(Code::InvalidEscape);
    }
}

// With fewer than four bytes left the error is an end of text, even if one of those bytes is not a
// hex digit. A bad digit is reported after all four are consumed, so the position is that of the
// fourth.
unsigned Reader::read_hex4() {
    if (end_ - p_ < 4) {
        p_ = end_;
        fail(Code::EofWhileParsingString);
    }
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(p_[i]);
        if (h < 0) {
            p_ += 4;
            fail(Code::InvalidEscape);
        }
        v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return v;
}

// Code points above U+FFFF arrive as two escapes, a leading surrogate (D800 to DBFF) and a
// trailing one (DC00 to DFFF). A trailing one in first place is refused at once, so the next test
// passes only ordinary code points on.
void Reader::read_unicode_escape(std::string& out) {
    unsigned n = read_hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) fail(Code::LoneLeadingSurrogateInHexEscape);
    if (n < 0xD800 || n > 0xDBFF) {
        append_utf8(out, n);
        return;
    }
    for (char expected : {'\\', 'u'}) {
        if (p_ == end_) fail(Code::EofWhileParsingString);
        bool ok = *p_ == expected;
        // The byte is consumed whether or not it matches, which puts the error on the offending
        // byte.
        ++p_;
        if (!ok) fail(Code::UnexpectedEndOfHexEscape);
    }
    unsigned n2 = read_hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail(Code::LoneLeadingSurrogateInHexEscape);
    append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// Text ending inside the word is an end-of-text error, while a wrong letter is consumed and then
// reported. What follows the word is not checked here: in `nullx` the x is left for the next call,
// such as finish(), to refuse.
void Reader::read_ident(std::string_view rest) {
    for (char expected : rest) {
        if (p_ == end_) fail(Code::EofWhileParsingValue);
        if (*p_++ != expected) fail(Code::ExpectedSomeIdent);
    }
}

// Checks the number's grammar and consumes it; true when it is an integer that fits u64
// (sign and magnitude in the out-parameters).
bool Reader::scan_number(bool& negative, std::uint64_t& significand) {
    negative = false;
    if (*p_ == '-') {
        negative = true;
        ++p_;
    }
    if (p_ == end_) fail(Code::EofWhileParsingValue);
    char c = *p_++;
    std::uint64_t sig = 0;
    bool integral = true;
    if (c == '0') {
        // A leading zero must stand alone, so `01` fails with the position on the 1.
        if (p_ < end_ && is_digit(*p_)) fail_peek(Code::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        sig = static_cast<std::uint64_t>(c - '0');
        while (p_ < end_ && is_digit(*p_)) {
            auto d = static_cast<std::uint64_t>(*p_ - '0');
            // Tests for overflow before multiplying. At 1844674407370955161 a next digit 5 still
            // fits and gives the u64 maximum, but for 6 the bound drops to 1844674407370955160 and
            // the number stops being integral. The remaining digits are still consumed, and sig is
            // then of no use to the caller.
            if (integral && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) integral = false;
            if (integral) sig = sig * 10 + d;
            ++p_;
        }
    } else {
        fail(Code::InvalidNumber);
    }
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_) fail_peek(Code::EofWhileParsingValue);
        if (!is_digit(*p_)) fail_peek(Code::InvalidNumber);
        while (p_ < end_ && is_digit(*p_)) ++p_;
        // A fraction or exponent makes the number a float even when its value is whole, so 1.0 and
        // 1e2 are not integers.
        integral = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_) fail(Code::EofWhileParsingValue);
        if (!is_digit(*p_++)) fail(Code::InvalidNumber);
        while (p_ < end_ && is_digit(*p_)) ++p_;
        integral = false;
    }
    significand = sig;
    return integral;
}

Number Reader::read_number() {
    const char* start = p_;
    bool negative;
    std::uint64_t sig;
    Number n;
    if (scan_number(negative, sig)) {
        if (!negative) {
            n.kind = Number::Kind::U64;
            n.u = sig;
            return n;
        }
        // "-0" and negatives below the i64 range are floats, as in the reference reader.
        if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
            n.kind = Number::Kind::I64;
            // The subtraction is done unsigned, where wrapping is defined: for 5 it gives 2^64 -
            // 5, which converts to -5. The magnitude 2^63 gives the i64 minimum the same way,
            // while negating it as a signed value would overflow.
            n.i = static_cast<std::int64_t>(0 - sig);
            return n;
        }
        n.kind = Number::Kind::F64;
        n.d = -static_cast<double>(sig);
        return n;
    }
    n.kind = Number::Kind::F64;
    // from_chars ignores the locale and takes the leading minus. The range was already checked by
    // scan_number, so the grammar is not tested again.
    auto r = std::from_chars(start, p_, n.d);
    if (r.ec == std::errc::result_out_of_range) {
        if (overflows(start, p_)) fail(Code::NumberOutOfRange);
        // from_chars leaves n.d unchanged when the result is out of range, so the underflowed
        // value has to be set here, with its sign kept.
        n.d = negative ? -0.0 : 0.0;
    } else if (std::isinf(n.d)) {
        fail(Code::NumberOutOfRange);
    }
    return n;
}

// depth_ starts at 128 and the test follows the decrement, so 127 containers can be open at once
// and opening the 128th fails. The check runs before the bracket is consumed, hence fail_peek.
// end_object() gives the level back. Arrays share the same counter.
void Reader::begin_object() {
    if (--depth_ == 0) fail_peek(Code::RecursionLimitExceeded);
    ++p_;
}

void Reader::begin_array() {
    if (--depth_ == 0) fail_peek(Code::RecursionLimitExceeded);
    ++p_;
}

// first must be true for the first call on each object. Returning false leaves the '}' for
// end_object(), and returning true leaves p_ on the key's opening quote. A comma right after '{'
// is not taken as a separator and fails as a key that is not a string, while `{"a":1,}` fails as a
// trailing comma.
bool Reader::next_key(bool& first) {
    int c = peek_ws();
    if (c == '}') return false;
    if (c == ',' && !first) {
        ++p_;
        c = peek_ws();
    } else if (c < 0) {
        fail_peek(Code::EofWhileParsingObject);
    } else if (first) {
        first = false;
    } else {
        fail_peek(Code::ExpectedObjectCommaOrEnd);
    }
    if (c == '"') return true;
    if (c == '}') fail_peek(Code::TrailingComma);
    if (c < 0) fail_peek(Code::EofWhileParsingValue);
    fail_peek(Code::KeyMustBeAString);
}

void Reader::colon() {
    int c = peek_ws();
    if (c == ':') {
        ++p_;
        return;
    }
    if (c < 0) fail_peek(Code::EofWhileParsingObject);
    fail_peek(Code::ExpectedColon);
}

// Same protocol as next_key, but an element may start with any byte, so true only means that
// something follows. In `[,1]` the comma is handed on and the value reader refuses it.
bool Reader::next_element(bool& first) {
    int c = peek_ws();
    if (c == ']') return false;
    if (c == ',' && !first) {
        ++p_;
        c = peek_ws();
    } else if (c < 0) {
        fail_peek(Code::EofWhileParsingList);
    } else if (first) {
        first = false;
    } else {
        fail_peek(Code::ExpectedListCommaOrEnd);
    }
    if (c == ']') fail_peek(Code::TrailingComma);
    if (c < 0) fail_peek(Code::EofWhileParsingValue);
    return true;
}

// Checks the syntax of what it skips, nesting limit included, but builds nothing. Numbers are
// checked for grammar only, so 1e999 passes here although read_number() refuses it. Strings still
// go through read_str(), so a view into the scratch buffer from an earlier call does not survive a
// skip.
void Reader::skip_value() {
    int c = peek_ws();
    switch (c) {
        case -1: fail_peek(Code::EofWhileParsingValue);
        case 'n': eat(); read_ident("ull"); return;
        case 't': eat(); read_ident("rue"); return;
        case 'f': eat(); read_ident("alse"); return;
        case '"': read_str(); return;
        case '[': {
            begin_array();
            bool first = true;
            while (next_element(first)) skip_value();
            end_array();
            return;
        }
        case '{': {
            begin_object();
            bool first = true;
            while (next_key(first)) {
                read_str();
                colon();
                skip_value();
            }
            end_object();
            return;
        }
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                bool negative;
                std::uint64_t sig;
                scan_number(negative, sig);
                return;
            }
            fail_peek(Code::ExpectedSomeValue);
    }
}

// Builds bottom-up: children are pushed first, then push_array or push_object replaces the last n
// of them with one container. Errors gain their path while the recursion unwinds, innermost step
// first, so in `{"a":[1,x]}` index 1 is prepended before key "a".
void Reader::parse_into(boost::json::value_stack& st) {
    int c = peek_ws();
    switch (c) {
        case -1: fail_peek(Code::EofWhileParsingValue);
        case 'n': eat(); read_ident("ull"); st.push_null(); return;
        case 't': eat(); read_ident("rue"); st.push_bool(true); return;
        case 'f': eat(); read_ident("alse"); st.push_bool(false); return;
        case '"': st.push_string(read_str()); return;
        case '[': {
            begin_array();
            bool first = true;
            std::size_t n = 0;
            while (next_element(first)) {
                try {
                    parse_into(st);
                } catch (Error& e) {
                    e.prepend_index(n);
                    throw;
                }
                ++n;
            }
            end_array();
            st.push_array(n);
            return;
        }
        case '{': {
            begin_object();
            bool first = true;
            std::size_t n = 0;
            while (next_key(first)) {
                std::string_view key = read_str();
                std::string kept;
                // An escaped key lives in scratch_, which a string inside the value may overwrite,
                // yet the catch below still needs the key. A key without escapes points into the
                // input and needs no copy.
                if (in_scratch_) {
                    kept.assign(key);
                    key = kept;
                }
                st.push_key(key);
                try {
                    colon();
                    parse_into(st);
                } catch (Error& e) {
                    e.prepend_key(key);
                    throw;
                }
                ++n;
            }
            end_object();
            st.push_object(n);
            return;
        }
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                Number num = read_number();
                switch (num.kind) {
                    case Number::Kind::U64:
                        // Non-negative integers are stored as int64 whenever they fit, and only
                        // those from 2^63 up as uint64. Code that looks at the value's kind relies
                        // on this split.
                        if (num.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                            st.push_int64(static_cast<std::int64_t>(num.u));
                        } else {
                            st.push_uint64(num.u);
                        }
                        return;
                    case Number::Kind::I64: st.push_int64(num.i); return;
                    case Number::Kind::F64: st.push_double(num.d); return;
                }
            }
            fail_peek(Code::ExpectedSomeValue);
    }
}

boost::json::value Reader::parse_value() {
    if (!stack_) stack_ = std::make_unique<boost::json::value_stack>();
    // The stack is reused between calls, and a parse that threw leaves partial values on it, so it
    // is cleared before each use. release() needs exactly one value on the stack, which a
    // parse_into() that returns normally leaves there.
    stack_->reset();
    parse_into(*stack_);
    return stack_->release();
}

// parse_value() and the other reads stop right after their value, so without this call `1 2` would
// be accepted as 1.
void Reader::finish() {
    if (peek_ws() != -1) fail_peek(Code::TrailingCharacters);
}

}  // namespace velmor::json
