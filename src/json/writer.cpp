#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "json/error.hpp"

namespace velmor::json {
namespace {

// Lays out the shortest digits the way the reader's own writer does: plain notation while
// the decimal exponent stays within [-4, limit], exponent notation outside.
std::size_t layout(char* buf, bool negative, const char* digits, int n, int kk, int limit) {
    char* p = buf;
    if (negative) *p++ = '-';
    if (n <= kk && kk <= limit) {
        std::memcpy(p, digits, n);
        p += n;
        std::memset(p, '0', kk - n);
        p += kk - n;
        std::memcpy(p, ".0", 2);
        p += 2;
    } else if (0 < kk && kk <= limit) {
        std::memcpy(p, digits, kk);
        p += kk;
        *p++ = '.';
        std::memcpy(p, digits + kk, n - kk);
        p += n - kk;
    } else if (-5 < kk && kk <= 0) {
        std::memcpy(p, "0.", 2);
        p += 2;
        std::memset(p, '0', -kk);
        p += -kk;
        std::memcpy(p, digits, n);
        p += n;
    } else {
        *p++ = digits[0];
        if (n > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, n - 1);
            p += n - 1;
        }
        *p++ = 'e';
        p = std::to_chars(p, p + 8, kk - 1).ptr;
    }
    return static_cast<std::size_t>(p - buf);
}

template <class F>
std::size_t format_shortest(F v, char* buf, int limit) {
    bool negative = std::signbit(v);
    if (negative) v = -v;
    if (v == 0) {
        char* p = buf;
        if (negative) *p++ = '-';
        std::memcpy(p, "0.0", 3);
        return static_cast<std::size_t>(p + 3 - buf);
    }
    char sci[40];
    char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    char digits[24];
    int n = 0;
    const char* q = sci;
    for (; q < end && *q != 'e'; ++q) {
        if (*q != '.') digits[n++] = *q;
    }
    int exponent = 0;
    ++q;  // 'e'
    bool neg_exp = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    std::from_chars(q, end, exponent);
    if (neg_exp) exponent = -exponent;
    while (n > 1 && digits[n - 1] == '0') --n;
    return layout(buf, negative, digits, n, exponent + 1, limit);
}

// Bytes that a string cannot carry as they are.
struct EscapeTable {
    bool need[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) need[c] = true;
        need[static_cast<unsigned char>('"')] = true;
        need[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr EscapeTable kEscape;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// True when one of the eight bytes needs an escape (below 0x20, quote or backslash).
inline bool needs_escape8(std::uint64_t x) {
    std::uint64_t below = (x - kOnes * 0x20) & ~x;
    std::uint64_t q = x ^ (kOnes * '"');
    std::uint64_t b = x ^ (kOnes * '\\');
    return ((below | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh) != 0;
}


}  // namespace

std::size_t format_double(double v, char* buf) { return format_shortest(v, buf, 16); }
std::size_t format_float(float v, char* buf) { return format_shortest(v, buf, 13); }

std::string double_text(double v) {
    char buf[32];
    return std::string(buf, format_double(v, buf));
}

void Writer::integer(std::int64_t v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::integer(std::uint64_t v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::number(double v) {
    if (!std::isfinite(v)) throw Error(Error::Kind::Data, "float is NaN or infinite");
    char buf[32];
    out.append(buf, format_double(v, buf));
}

void Writer::number(float v) {
    if (!std::isfinite(v)) throw Error(Error::Kind::Data, "float is NaN or infinite");
    char buf[32];
    out.append(buf, format_float(v, buf));
}

void Writer::string(std::string_view s) {
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t x;
            std::memcpy(&x, p, 8);
            if (!needs_escape8(x)) {
                p += 8;
                continue;
            }
        }
        unsigned char c = static_cast<unsigned char>(*p++);
        if (!kEscape.need[c]) continue;
        --p;
        out.append(run, p);
        run = p + 1;
        switch (c) {
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            case '\b': out.append("\\b", 2); break;
            case '\f': out.append("\\f", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\r': out.append("\\r", 2); break;
            case '\t': out.append("\\t", 2); break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(esc, 6);
            }
        }
        ++p;
    }
    out.append(run, end);
    out.push_back('"');
}

namespace {

template <bool Sorted>
void write_free(Writer& w, const boost::json::value& v);

template <bool Sorted>
void write_array(Writer& w, const boost::json::array& a) {
    w.arr_open();
    bool first = true;
    for (const auto& e : a) {
        w.arr_elem(first);
        write_free<Sorted>(w, e);
    }
    w.arr_close(first);
}

template <bool Sorted>
void write_object(Writer& w, const boost::json::object& obj) {
    w.obj_open();
    bool first = true;
    if constexpr (Sorted) {
        const boost::json::key_value_pair* small[16];
        std::vector<const boost::json::key_value_pair*> big;
        const boost::json::key_value_pair** items = small;
        if (obj.size() > 16) {
            big.resize(obj.size());
            items = big.data();
        }
        std::size_t n = 0;
        for (const auto& kv : obj) items[n++] = &kv;
        std::sort(items, items + n, [](auto* a, auto* b) { return a->key() < b->key(); });
        for (std::size_t i = 0; i < n; ++i) {
            w.obj_key(items[i]->key(), first);
            write_free<Sorted>(w, items[i]->value());
        }
    } else {
        for (const auto& kv : obj) {
            w.obj_key(kv.key(), first);
            write_free<Sorted>(w, kv.value());
        }
    }
    w.obj_close(first);
}

template <bool Sorted>
void write_free(Writer& w, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: w.null(); break;
        case boost::json::kind::bool_: w.boolean(v.get_bool()); break;
        case boost::json::kind::int64: w.integer(v.get_int64()); break;
        case boost::json::kind::uint64: w.integer(v.get_uint64()); break;
        case boost::json::kind::double_: w.number(v.get_double()); break;
        case boost::json::kind::string: w.string(v.get_string()); break;
        case boost::json::kind::array: write_array<Sorted>(w, v.get_array()); break;
        case boost::json::kind::object: write_object<Sorted>(w, v.get_object()); break;
    }
}

}  // namespace

void Writer::value(const boost::json::value& v) { write_free<true>(*this, v); }
void Writer::value_in_order(const boost::json::value& v) { write_free<false>(*this, v); }
void Writer::value(const boost::json::object& v) { write_object<true>(*this, v); }
void Writer::value(const boost::json::array& v) { write_array<true>(*this, v); }

}  // namespace velmor::json
