/*
 * Serializes JSON into a growing buffer owned by a Writer, with numbers in their shortest
 * round-trip form. Each write asks for the most room it could need, fills it through a raw pointer
 * and then moves len_ forward by what was used. Whole Boost.JSON values are written by mutually
 * recursive templates whose Sorted flag chooses between objects ordered by key bytes and objects
 * in their stored order. NaN and infinity are refused with an Error, and anything written before
 * the throw stays in the buffer.
 */
#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "json/error.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::json {
namespace {

// Lays out the shortest digits the way the reader's own writer does: plain notation while
// the decimal exponent stays within [-4, limit], exponent notation outside.
std::size_t layout(char* buf, bool negative, const char* digits, int n, int kk, int limit) {
    // kk is where the decimal point falls relative to the digits, so the value is 0.digits times
    // 10^kk. Digits "15" with kk 4 give 1500.0, "12345" with kk 3 give 123.45, and "12" with kk -3
    // give 0.00012. With limit 16, 1e15 (kk 16) is still written out in full and 1e16 (kk 17) is
    // not.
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
        // The printed exponent is kk - 1 because one digit stands before the point. to_chars adds
        // neither a plus sign nor padding, so the result reads 1e16 or 1e-6.
        p = std::to_chars(p, p + 8, kk - 1).ptr;
    }
    return static_cast<std::size_t>(p - buf);
}

// Expects a finite v, since the parsing below relies on the digits and the 'e' of scientific
// output. It is a template so that a float gets the shortest digits that identify it as a float:
// 0.1f prints as 0.1, not with the extra digits of its double value.
template <class F>
std::size_t format_shortest(F v, char* buf, int limit) {
    bool negative = std::signbit(v);
    if (negative) v = -v;
    // Zero has no leading digit to place and is written directly. signbit, unlike a comparison
    // with 0, also sees the sign of -0.0.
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
    // from_chars does not accept a plus sign, so the sign is taken off by hand. For 1500.0 the
    // text is 1.5e+03, which gives digits "15", exponent 3 and kk 4.
    if (*q == '-' || *q == '+') ++q;
    std::from_chars(q, end, exponent);
    if (neg_exp) exponent = -exponent;
    while (n > 1 && digits[n - 1] == '0') --n;
    return layout(buf, negative, digits, n, exponent + 1, limit);
}

// A key's first eight bytes as a big-endian number: comparing these orders keys as their
// bytes do, and only keys with equal prefixes need the full comparison.
inline std::uint64_t key_prefix(std::string_view k) {
    unsigned char b[8] = {};
    std::memcpy(b, k.data(), k.size() < 8 ? k.size() : 8);
    std::uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
}

}  // namespace

std::size_t format_double(double v, char* buf) { return format_shortest(v, buf, 16); }
std::size_t format_float(float v, char* buf) { return format_shortest(v, buf, 13); }

std::string double_text(double v) {
    char buf[32];
    return std::string(buf, format_double(v, buf));
}

// Takes the largest of double the capacity, what is needed now and 256 bytes. With 250 of 256
// bytes used, a request for 300 gives 550. realloc keeps the content but may move it, so pointers
// into the buffer from before are no longer valid. data_ is replaced only after the check, so a
// failed allocation leaves the old buffer in place.
void Writer::grow(std::size_t n) {
    std::size_t size = cap_ * 2;
    if (size < len_ + n) size = len_ + n;
    if (size < 256) size = 256;
    void* p = std::realloc(data_, size);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = size;
}

void Writer::integer(std::int64_t v) {
    // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of space.
    char* p = room(24);
    len_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
}

void Writer::integer(std::uint64_t v) {
    char* p = room(24);
    len_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
}

void Writer::number(double v) {
    // JSON has no notation for these values. The test comes before room is taken, so the failing
    // call itself writes nothing.
    if (!std::isfinite(v)) throw Error(Error::Kind::Data, "float is NaN or infinite");
    len_ += format_double(v, room(32));
}

void Writer::number(float v) {
    if (!std::isfinite(v)) throw Error(Error::Kind::Data, "float is NaN or infinite");
    len_ += format_float(v, room(32));
}

namespace {

#if defined(__SSE2__)
// Bytes of x that a string cannot carry as they are: quote, backslash, control (non-ASCII text
// is written as it is).
inline unsigned escape_mask(__m128i x) {
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                             _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                                _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

inline bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Writes the escape of c at o; returns the end.
inline char* put_escape(char* o, unsigned char c) {
    switch (c) {
        case '"': o[0] = '\\'; o[1] = '"'; return o + 2;
        case '\\': o[0] = '\\'; o[1] = '\\'; return o + 2;
        case '\b': o[0] = '\\'; o[1] = 'b'; return o + 2;
        case '\f': o[0] = '\\'; o[1] = 'f'; return o + 2;
        case '\n': o[0] = '\\'; o[1] = 'n'; return o + 2;
        case '\r': o[0] = '\\'; o[1] = 'r'; return o + 2;
        case '\t': o[0] = '\\'; o[1] = 't'; return o + 2;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            std::memcpy(o, esc, 6);
            return o + 6;
        }
    }
}

}  // namespace

void Writer::string(std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    // Room for the text unescaped and 16 spare bytes, so that whole blocks are stored and the
    // bytes past an escape overwritten after; each escape then makes room for itself and the rest.
    char* o = room(s.size() + 2 + 16);
    *o++ = '"';
#if defined(__SSE2__)
    while (p < end) {
        std::size_t n = static_cast<std::size_t>(end - p);
        __m128i x;
        unsigned mask;
        if (n >= 16) {
            x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            mask = escape_mask(x);
        } else {
            // Copying the tail avoids reading past the end of s. The zero padding would count as
            // control bytes, so the mask keeps only the low n bits: for n = 3 that is 0b111.
            alignas(16) char tail[16] = {};
            std::memcpy(tail, p, n);
            x = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
            mask = escape_mask(x) & ((1u << n) - 1);
        }
        // The block is stored before the mask is looked at. o then advances only over the bytes
        // that are valid, and later writes cover the rest.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
        if (mask == 0) {
            std::size_t k = n < 16 ? n : 16;
            p += k;
            o += k;
            continue;
        }
        unsigned i = static_cast<unsigned>(__builtin_ctz(mask));
        p += i;
        o += i;
        // grow() works out the new size from len_, so len_ has to include the bytes written so far
        // before more room is requested. The buffer may move, which is why o is taken anew from
        // room().
        len_ = static_cast<std::size_t>(o - data_);
        o = room(6 + static_cast<std::size_t>(end - p) + 1 + 16);
        o = put_escape(o, static_cast<unsigned char>(*p++));
    }
#else
    for (; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!needs_escape(c)) {
            *o++ = *p;
            continue;
        }
        len_ = static_cast<std::size_t>(o - data_);
        o = room(6 + static_cast<std::size_t>(end - p) + 1);
        o = put_escape(o, c);
    }
#endif
    *o++ = '"';
    len_ = static_cast<std::size_t>(o - data_);
}

namespace {

// Declared ahead because arrays and objects call back into it for their elements.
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
        // Sorts small records that point at the members, so the object itself is neither copied
        // nor changed. The prefix sits in the record, which lets most comparisons of differing
        // keys finish without following the pointer.
        struct Item {
            std::uint64_t prefix;
            const boost::json::key_value_pair* kv;
        };
        // Objects of up to 64 members are sorted without a heap allocation. Every nested object
        // has its own array on the call stack, so a larger size would cost stack space at each
        // level.
        Item small[64];
        std::vector<Item> big;
        Item* items = small;
        if (obj.size() > 64) {
            big.resize(obj.size());
            items = big.data();
        }
        std::size_t n = 0;
        for (const auto& kv : obj) items[n++] = Item{key_prefix(kv.key()), &kv};
        std::sort(items, items + n, [](const Item& a, const Item& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return a.kv->key() < b.kv->key();
        });
        for (std::size_t i = 0; i < n; ++i) {
            w.obj_key(items[i].kv->key(), first);
            write_free<Sorted>(w, items[i].kv->value());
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

// Keys are sorted at every depth, so values with equal content give the same text whatever order
// their members were inserted in.
void Writer::value(const boost::json::value& v) { write_free<true>(*this, v); }
// Keeps the order in which each object iterates, at every depth, and skips the sorting work.
void Writer::value_in_order(const boost::json::value& v) { write_free<false>(*this, v); }
void Writer::value(const boost::json::object& v) { write_object<true>(*this, v); }
void Writer::value(const boost::json::array& v) { write_array<true>(*this, v); }

}  // namespace velmor::json
