// The JSON writer behind json::write and json::write_pretty: compact or pretty (two spaces,
// "key": value, empty containers on one line), strings escaped minimally (quote, backslash,
// control characters; never "/" or non-ASCII), numbers in shortest round-trip form.
// A Writer is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace velmor::json {

// Shortest round-trip text of a finite number: 0.7, 30.0, 1e21, 1.5e-7, -0.0. The buffer needs
// 32 bytes; the result is its length. NaN and infinities are the caller's to refuse.
std::size_t format_double(double v, char* buf);
std::size_t format_float(float v, char* buf);
std::string double_text(double v);

class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) { out.reserve(256); }

    std::string out;

    void null() { out.append("null", 4); }
    void boolean(bool b) { b ? out.append("true", 4) : out.append("false", 5); }
    void integer(std::int64_t v);
    void integer(std::uint64_t v);
    // Throws a data error for NaN and infinities.
    void number(double v);
    void number(float v);
    void string(std::string_view s);

    void obj_open() {
        out.push_back('{');
        ++level_;
    }
    void obj_key(std::string_view key, bool& first) {
        separate(first);
        string(key);
        pretty_ ? out.append(": ", 2) : out.append(":", 1);
    }
    void obj_close(bool first) { close('}', first); }
    void arr_open() {
        out.push_back('[');
        ++level_;
    }
    void arr_elem(bool& first) { separate(first); }
    void arr_close(bool first) { close(']', first); }

    // A free-form value: every object's members sorted by key (byte order), recursively.
    void value(const boost::json::value& v);
    void value(const boost::json::object& v);
    void value(const boost::json::array& v);
    // A free-form value with objects in their own order (what custom forms build).
    void value_in_order(const boost::json::value& v);

private:
    void separate(bool& first) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty_) newline(level_);
    }
    void close(char c, bool first) {
        --level_;
        if (pretty_ && !first) newline(level_);
        out.push_back(c);
    }
    void newline(int level) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    }

    bool pretty_;
    int level_ = 0;
};

}  // namespace velmor::json
