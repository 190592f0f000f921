/*
 * Converts between text and free-form JSON values through Reader and Writer, and supplies the
 * helpers that record reading leans on: error wording and a hash table from key to index.
 * KeyTable::add probes linearly and grows through reserve, which wipes the slots.
 */
#include "json/json.hpp"

#include <fmt/format.h>

namespace velmor::json {

boost::json::value parse(std::string_view text) {
    Reader r(text);
    boost::json::value v = r.parse_value();
    r.finish();
    return v;
}

std::string write_in_order(const boost::json::value& value) {
    Writer w(false);
    w.value_in_order(value);
    return w.take();
}

namespace detail {

// Needs n of at least 1; unknown_field and unknown_variant handle 0 first. Three names give "one
// of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t n) {
    if (n == 1) return fmt::format("`{}`", names[0]);
    if (n == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t n) {
    if (n == 0) return fmt::format("unknown field `{}`, there are no fields", key);
    return fmt::format("unknown field `{}`, expected {}", key, one_of(names, n));
}

std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t n) {
    if (n == 0) return fmt::format("unknown variant `{}`, there are no variants", text);
    return fmt::format("unknown variant `{}`, expected {}", text, one_of(names, n));
}

void KeyTable::reserve(std::size_t n) {
    std::size_t size = 8;
    while (size < n * 2) size *= 2;
    // Old entries are lost here, so add moves them out first. The power-of-two size lets mask_
    // replace a modulo: n = 5 gives 16 slots, mask 15.
    slots_.assign(size, Slot{});
    mask_ = size - 1;
}

void KeyTable::add(std::string_view key, int index) {
    if (slots_.empty()) reserve(4);
    // Keep the load at most one half so probes stay short.
    std::size_t used = 0;
    for (const auto& s : slots_) used += s.index >= 0;
    // A fifth key in 8 slots gives 10 > 8, so the table doubles to 16 and every entry is placed
    // again.
    if ((used + 1) * 2 > slots_.size()) {
        std::vector<Slot> old = std::move(slots_);
        reserve(old.size());
        for (const auto& s : old)
            if (s.index >= 0) add(s.key, s.index);
    }
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
        // A negative index marks a free slot, so callers must pass index >= 0. A repeated key
        // keeps its first index.
        if (slots_[i].index < 0) {
            slots_[i] = Slot{key, index};
            return;
        }
        if (slots_[i].key == key) return;
    }
}

void integer_out_of_range(Reader& r, const Number& n, std::string_view expected) {
    r.fail_data(fmt::format("invalid value: {}, expected {}", describe(n), expected));
}

void integer_from_float(Reader& r, const Number& n, std::string_view expected) {
    r.fail_data(fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

}  // namespace detail
}  // namespace velmor::json
