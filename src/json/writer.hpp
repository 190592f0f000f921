// The JSON writer behind json::write and json::write_pretty: compact or pretty (two spaces,
// "key": value, empty containers on one line), strings escaped minimally (quote, backslash,
// control characters; never "/" or non-ASCII), numbers in shortest round-trip form.
// A Writer is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
    explicit Writer(bool pretty) : pretty_(pretty) {}
    ~Writer() { std::free(data_); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The text written so far; the writer is empty afterwards.
    std::string take() {
        std::string s(data_, len_);
        len_ = 0;
        return s;
    }

    void null() { raw("null", 4); }
    void boolean(bool b) { b ? raw("true", 4) : raw("false", 5); }
    void integer(std::int64_t v);
    void integer(std::uint64_t v);
    // Throws a data error for NaN and infinities.
    void number(double v);
    void number(float v);
    void string(std::string_view s);

    void obj_open() {
        put('{');
        ++level_;
    }
    void obj_key(std::string_view key, bool& first) {
        separate(first);
        string(key);
        pretty_ ? raw(": ", 2) : put(':');
    }
    void obj_close(bool first) { close('}', first); }
    void arr_open() {
        put('[');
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
    // The output is a malloc'd buffer grown with realloc (large ones move by remapping, not
    // copying, and nothing is zero-filled): appends are a capacity check and a copy.
    char* room(std::size_t n) {
        if (cap_ - len_ < n) grow(n);
        return data_ + len_;
    }
    void grow(std::size_t n);
    void put(char c) {
        *room(1) = c;
        ++len_;
    }
    void raw(const char* s, std::size_t n) {
        std::memcpy(room(n), s, n);
        len_ += n;
    }
    void separate(bool& first) {
        if (!first) put(',');
        first = false;
        if (pretty_) newline(level_);
    }
    void close(char c, bool first) {
        --level_;
        if (pretty_ && !first) newline(level_);
        put(c);
    }
    void newline(int level) {
        std::size_t n = static_cast<std::size_t>(level) * 2 + 1;
        char* p = room(n);
        p[0] = '\n';
        std::memset(p + 1, ' ', n - 1);
        len_ += n;
    }

    char* data_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t len_ = 0;
    bool pretty_;
    int level_ = 0;
};

}  // namespace velmor::json
