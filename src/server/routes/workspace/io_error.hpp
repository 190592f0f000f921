// IoError: the I/O error of the workspace operations. It carries an error kind (a std::errc
// code, so callers can tell invalid input from other failures) and a message text that is the
// whole display text: what() gives the text alone, which the routes pass on as the error body.
// A plain value; safe to move between threads.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace velmor::server::routes::workspace {

class IoError : public std::system_error {
public:
    IoError(std::errc kind, std::string text) : std::system_error(std::make_error_code(kind), text), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    bool is_invalid_input() const { return code() == std::errc::invalid_argument; }

private:
    std::string text_;
};

// The error kinds the operations report.
inline constexpr std::errc INVALID_INPUT = std::errc::invalid_argument;
inline constexpr std::errc INVALID_DATA = std::errc::bad_message;

// True when `text` holds NUL or another control character (C0 or DEL); such ids never reach a
// path.
inline bool has_control_character(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace velmor::server::routes::workspace
