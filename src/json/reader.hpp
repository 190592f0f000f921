// The strict one-pass JSON reader that record forms are read with. It follows the conventions
// of the well-known strict reader whose messages the system repeats: the same error texts, and
// the same positions (the column of the last character consumed when the error was found, or
// of the next character for errors found by looking ahead). A Reader is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <memory>

#include <boost/json/value.hpp>

#include "json/error.hpp"

namespace boost::json {
class value_stack;
}

namespace velmor::json {

// A parsed JSON number as the reader classifies it: non-negative integers as U64, negative
// ones as I64, everything else (fraction, exponent, out of the integer ranges, "-0") as F64.
struct Number {
    enum class Kind { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

// "integer `5`", "floating point `1.5`", ... as the reader's messages name values.
std::string describe(const Number& n);
std::string describe(const boost::json::value& v);
// "invalid type: <described value>, expected <expected>".
Error invalid_type(const boost::json::value& v, std::string_view expected);

class Reader {
public:
    enum class Code {
        EofWhileParsingList, EofWhileParsingObject, EofWhileParsingString, EofWhileParsingValue,
        ExpectedColon, ExpectedListCommaOrEnd, ExpectedObjectCommaOrEnd, ExpectedSomeIdent,
        ExpectedSomeValue, InvalidEscape, InvalidNumber, NumberOutOfRange, InvalidUnicodeCodePoint,
        ControlCharacterWhileParsingString, KeyMustBeAString, LoneLeadingSurrogateInHexEscape,
        TrailingComma, TrailingCharacters, UnexpectedEndOfHexEscape, RecursionLimitExceeded,
    };

    explicit Reader(std::string_view text);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Skips white space; the next byte, or -1 at the end of the text.
    int peek_ws() {
        while (p_ < end_) {
            char c = *p_;
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
                ++p_;
            } else {
                return static_cast<unsigned char>(c);
            }
        }
        return -1;
    }
    int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
    void eat() { ++p_; }

    // Errors at the position of the last consumed character, or of the next one (peek).
    [[noreturn]] void fail(Code code) const;
    [[noreturn]] void fail_peek(Code code) const;
    [[noreturn]] void fail_data(std::string message) const;
    // Consumes a scalar the target cannot take and throws "invalid type: ..., expected ...".
    [[noreturn]] void invalid_type(std::string_view expected);
    // Gives a position-less error the current position.
    void locate(Error& e) const;

    // After peek_ws() gave '"': the string's content (valid until the next string is read).
    std::string_view read_str();
    // The same, decoded straight into out (no copy through the scratch buffer).
    void read_string(std::string& out);
    // True when the last read_str() had escapes, so its view lives in a scratch buffer.
    bool last_str_in_scratch() const { return in_scratch_; }
    // After peek_ws() gave '-' or a digit.
    Number read_number();
    // After the first letter was eaten: the rest of "null", "true" or "false".
    void read_ident(std::string_view rest);

    // Objects: begin_object() at '{'; next_key() until false (then the '}' is next);
    // read_str() for the key, colon(), the value; end_object() eats the '}'.
    void begin_object();
    bool next_key(bool& first);
    void colon();
    void end_object() { ++p_; ++depth_; }
    void begin_array();
    bool next_element(bool& first);
    void end_array() { ++p_; ++depth_; }

    void skip_value();
    boost::json::value parse_value();
    // Refuses anything but white space after the value.
    void finish();

private:
    void position_of(std::size_t index, std::size_t& line, std::size_t& column) const;
    std::string_view scan_str(std::string& buf);
    void read_escape(std::string& out);
    void read_unicode_escape(std::string& out);
    unsigned read_hex4();
    bool scan_number(bool& negative, std::uint64_t& significand);
    void parse_into(boost::json::value_stack& st);

    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_ = 128;
    bool in_scratch_ = false;
    std::string scratch_;
    std::unique_ptr<boost::json::value_stack> stack_;
};

}  // namespace velmor::json
