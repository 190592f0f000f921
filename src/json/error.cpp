/*
 * Builds the text of a JSON error on demand and grows its path from the inside out, each outer
 * level putting its segment in front.
 */
#include "json/error.hpp"

#include <fmt/format.h>

namespace velmor::json {

Error::Error(Kind k, std::string msg, std::size_t l, std::size_t c)
    : kind(k), message(std::move(msg)), line(l), column(c) {}

std::string Error::located() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Error::with_path() const {
    if (path.empty()) return located();
    return path + ": " + located();
}

const char* Error::what() const noexcept {
    try {
        // The returned pointer must outlive the call, so the text is kept in a member.
        what_ = located();
        return what_.c_str();
    } catch (...) {
        return message.c_str();
    }
}

void Error::prepend_key(std::string_view key) {
    if (path.empty()) {
        path.assign(key);
    } else if (path.front() == '[') {
        // A list position joins its key without a dot: `items` before `[2].id` gives
        // `items[2].id`.
        path.insert(0, key);
    } else {
        path.insert(0, 1, '.');
        path.insert(0, key);
    }
}

void Error::prepend_index(std::size_t index) {
    std::string seg = fmt::format("[{}]", index);
    if (!path.empty() && path.front() != '[') seg += '.';
    path.insert(0, seg);
}

Error data_error(std::string message) { return Error(Error::Kind::Data, std::move(message)); }

}  // namespace velmor::json
