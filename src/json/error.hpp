// The one error type of the JSON toolkit: what went wrong, where in the document (the path of
// keys and list positions) and where in the text (line and column, 1-based, 0 when unknown).
// Values of this type are plain data; nothing here is shared between threads.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace velmor::json {

class Error : public std::exception {
public:
    // Syntax and Eof mean the text is not well-formed JSON; Data means well-formed JSON that
    // does not fit the target type (wrong type, missing, duplicate, unknown, out of range).
    enum class Kind { Syntax, Eof, Data };

    Error(Kind kind, std::string message, std::size_t line = 0, std::size_t column = 0);

    Kind kind;
    // Keys from the root to the failing value joined by ".", list positions as "[n]".
    std::string path;
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // message + " at line L column C" when a position is known.
    const char* what() const noexcept override;
    std::string located() const;
    // "path: " + located(), or located() alone at the root.
    std::string with_path() const;
    bool is_syntax() const { return kind != Kind::Data; }
    bool is_data() const { return kind == Kind::Data; }

    // Used while an error travels out of nested values: the innermost segment is added first.
    void prepend_key(std::string_view key);
    void prepend_index(std::size_t index);

private:
    mutable std::string what_;
};

// A data error without position, for custom forms; the reader adds the position.
Error data_error(std::string message);

}  // namespace velmor::json
