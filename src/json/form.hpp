// Declaring the JSON form of a type, once, next to the type: records (named fields with
// aliases, defaults, omission rules and kept extra keys), enumerations and custom forms.
// json::read / json::write (json.hpp) use these descriptions; they are constexpr data, and the
// lookup tables built from them are built once per type and safe to share between threads.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace velmor::json {

namespace detail {
// The primary `form` holds this tag, so a type without a specialisation satisfies none of the
// RecordForm, EnumForm and CustomForm concepts and gets no codec through them.
struct NoForm {};
}  // namespace detail

// Specialise for a type to give it a JSON form:
//   template <> inline constexpr auto json::form<EndFrame> = json::record(...);
template <class T>
inline constexpr auto form = detail::NoForm{};

namespace detail {

// The default and skip policies are types instead of run-time flags. apply_missing() and
// write_entry() pick their branch with `if constexpr`, so code such as `m.empty()` or `m.reset()`
// is not instantiated for members that lack it.
struct NoDefault {};
struct DefaultCtor {};
template <class V>
struct DefaultValue {
    V value;
};
template <class F>
struct DefaultFn {
    F fn;
};
struct NoSkip {};
struct SkipIfNone {};
struct SkipIfEmpty {};
template <class P>
struct SkipPred {
    P pred;
};

// The unqualified name of a type, as the compiler spells it (g++ and clang).
template <class T>
constexpr std::string_view type_name() {
    // Takes the text after `T = ` up to the next `;` or `]` and drops the namespaces. The search
    // for `::` ends at the first `<`, so template arguments keep theirs: `a::Box<b::Item>` gives
    // `Box<b::Item>`.
    std::string_view p = __PRETTY_FUNCTION__;
    auto start = p.find("T = ");
    if (start == std::string_view::npos) return "record";
    start += 4;
    auto end = p.find_first_of(";]", start);
    auto full = p.substr(start, end - start);
    auto angle = full.find('<');
    auto head = full.substr(0, angle);
    auto colon = head.rfind("::");
    return colon == std::string_view::npos ? full : full.substr(colon + 2);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`", as the reader's messages list names.
std::string one_of(const std::string_view* names, std::size_t n);
std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t n);
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t n);

// Open-addressing table from key text to entry index, built once per form.
class KeyTable {
public:
    void add(std::string_view key, int index);
    // Probes slot after slot from the hashed one until it meets the key or an empty slot (index
    // below 0), which means the key is unknown. The loop has no other exit, so the table must keep
    // at least one empty slot, and mask_ must keep each index inside slots_.
    int find(std::string_view key) const {
        if (slots_.empty()) return -1;
        for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.index < 0) return -1;
            if (s.key == key) return s.index;
        }
    }
    void reserve(std::size_t n);

private:
    struct Slot {
        // A view, not a copy: the key text must live as long as the table, as the names in a
        // constexpr form do.
        std::string_view key;
        int index = -1;
    };
    // Mixes the length with the first and last bytes (two loads, no loop): member names differ
    // there, and a collision only costs a probe.
    static std::size_t hash(std::string_view key) {
        const char* d = key.data();
        std::size_t n = key.size();
        std::uint64_t a = 0, b = 0;
        // From 4 to 7 bytes the two loads overlap: a 5-byte key is covered by bytes 0-3 and 1-4.
        // From 8 bytes on, eight are taken at each end, so the middle of a key longer than 16
        // bytes does not affect the hash and the full comparison in find() has to tell such keys
        // apart.
        if (n >= 8) {
            std::memcpy(&a, d, 8);
            std::memcpy(&b, d + n - 8, 8);
        } else if (n >= 4) {
            std::uint32_t x, y;
            std::memcpy(&x, d, 4);
            std::memcpy(&y, d + n - 4, 4);
            a = x;
            b = y;
        } else if (n > 0) {
            // Covers every byte of a key of 1 to 3: with three, the indices are 0, 1 and 2; with
            // two, they are 0, 1 and 1; with one, the same byte is used three times. The casts to
            // unsigned char keep bytes above 127 from being sign-extended over the others.
            a = static_cast<unsigned char>(d[0]) | static_cast<unsigned>(static_cast<unsigned char>(d[n / 2])) << 8 |
                static_cast<unsigned>(static_cast<unsigned char>(d[n - 1])) << 16;
        }
        std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + n) * 0xC2B2AE3D27D4EB4Full;
        // Multiplication carries differences towards the high bits, while find() keeps the low
        // ones through mask_, so the high half is folded down first.
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

}  // namespace detail

// One declared field. The alias count, the default and the skip rule are part of the type, so the
// modifiers that change them return a Field of another type, while the boolean switches keep the
// type. Each modifier returns a changed copy and leaves the original alone, so its result has to
// be used.
template <class T, class M, std::size_t NA = 0, class Def = detail::NoDefault, class Skip = detail::NoSkip>
struct Field {
    using record_type = T;
    using member_type = M;

    std::string_view name;
    M T::*member;
    std::array<std::string_view, NA> aliases{};
    Def def{};
    Skip skip{};
    bool readable = true;
    bool writable = true;
    bool non_finite_null = false;

    // Another key the field is read from; it is never written.
    constexpr auto alias(std::string_view other) const {
        // The alias count is a template argument, so the new field gets an array one longer; the
        // old aliases are copied over and the new one goes last.
        Field<T, M, NA + 1, Def, Skip> f{name, member, {}, def, skip, readable, writable, non_finite_null};
        for (std::size_t i = 0; i < NA; ++i) f.aliases[i] = aliases[i];
        f.aliases[NA] = other;
        return f;
    }
    // A missing key gives the member type's default-constructed value.
    constexpr auto or_default() const { return with_default(detail::DefaultCtor{}); }
    // A missing key gives this value (anything the member can be assigned from).
    template <class V>
    constexpr auto or_value(V v) const { return with_default(detail::DefaultValue<V>{v}); }
    // A missing key gives fn().
    template <class F>
    constexpr auto or_else(F fn) const { return with_default(detail::DefaultFn<F>{fn}); }
    // An empty optional is left out instead of written as null.
    constexpr auto skip_if_none() const { return with_skip(detail::SkipIfNone{}); }
    // An empty container (or empty optional) is left out.
    constexpr auto skip_if_empty() const { return with_skip(detail::SkipIfEmpty{}); }
    // The predicate receives the member as a const reference, and true leaves the key out. It is
    // stored in a constexpr description, so it must be usable in a constant expression and
    // callable as const, as a lambda without captures is.
    template <class P>
    constexpr auto skip_if(P pred) const { return with_skip(detail::SkipPred<P>{pred}); }
    // Read, never written.
    constexpr Field read_only() const {
        Field f = *this;
        f.writable = false;
        return f;
    }
    // Written, never read (its key is then an unknown key).
    constexpr Field write_only() const {
        Field f = *this;
        f.readable = false;
        return f;
    }
    // A floating-point member (or an optional of one) holding NaN or an infinity is written as
    // null instead of failing the write.
    constexpr Field non_finite_as_null() const {
        Field f = *this;
        f.non_finite_null = true;
        return f;
    }

    // Swaps the policy type and drops the earlier one, so the last default in a chain wins:
    // `.or_value(1).or_default()` behaves like `.or_default()` alone.
    template <class D>
    constexpr auto with_default(D d) const {
        return Field<T, M, NA, D, Skip>{name, member, aliases, d, skip, readable, writable, non_finite_null};
    }
    // Skip rules replace each other in the same way: `.skip_if_none().skip_if(p)` keeps just `p`,
    // which then has to handle the empty optional itself.
    template <class S>
    constexpr auto with_skip(S s) const {
        return Field<T, M, NA, Def, S>{name, member, aliases, def, s, readable, writable, non_finite_null};
    }
};

// T and M are deduced from the member pointer, so a field is declared as `field("id", &Item::id)`
// with no template arguments.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
    return Field<T, M>{name, member};
}

// The member (boost::json::object, or an optional of one) that keeps every key the record
// does not name; its entries are written after the declared fields.
template <class T, class M>
struct Extra {
    using record_type = T;
    M T::*member;
};

template <class T, class M>
constexpr Extra<T, M> extra(M T::*member) {
    return Extra<T, M>{member};
}

// The order of the entries matters beyond style: it sets the order of the written keys, the
// positions of the array form and the index that the lookup table, `seen` and `readers` share.
// Moving a field therefore changes which array element it is read from.
template <class T, class... E>
struct Record {
    std::tuple<E...> entries;
    std::string_view name_{};
    bool deny_unknown_ = false;
    bool defaults_ = false;

    // Unknown keys are refused ("unknown field `x`, expected ...") instead of skipped.
    constexpr Record deny_unknown() const {
        Record r = *this;
        r.deny_unknown_ = true;
        return r;
    }
    // Every missing key keeps the value a default-constructed record has.
    constexpr Record defaults() const {
        Record r = *this;
        r.defaults_ = true;
        return r;
    }
    // The name in "expected struct Name" messages; by default the type's unqualified name.
    constexpr Record name(std::string_view n) const {
        Record r = *this;
        r.name_ = n;
        return r;
    }
};

template <class E0, class... E>
constexpr auto record(E0 first, E... rest) {
    using T = typename E0::record_type;
    // The record type is taken from the first entry alone, so a member pointer into another struct
    // has to be caught here, where the message is still readable.
    static_assert((std::is_same_v<T, typename E::record_type> && ...), "entries of one record");
    return Record<T, E0, E...>{std::tuple<E0, E...>{first, rest...}};
}

template <class E>
struct EnumEntry {
    E value;
    std::string_view text;
    // Further texts read as this value; never written.
    std::array<std::string_view, 4> aliases{};
};

template <class E, std::size_t N>
struct Enumeration {
    std::array<EnumEntry<E>, N> entries;
    std::string_view name_{};

    constexpr Enumeration name(std::string_view n) const {
        Enumeration r = *this;
        r.name_ = n;
        return r;
    }
};

// json::enumeration<Mode>({{Mode::Fast, "fast"}, {Mode::Slow, "slow", {"careful"}}})
template <class E, std::size_t N>
constexpr Enumeration<E, N> enumeration(const EnumEntry<E> (&list)[N]) {
    // The parameter is a reference to a built-in array, so N is deduced from the braced list; the
    // entries are then copied, since that list does not outlive the declaration.
    Enumeration<E, N> r{};
    for (std::size_t i = 0; i < N; ++i) r.entries[i] = list[i];
    return r;
}

// A form written by hand: read_fn(const boost::json::value&) -> T may throw json::data_error;
// write_fn(const T&) -> boost::json::value, written with its objects in their own order.
template <class T, class R, class W>
struct Custom {
    R read_fn;
    W write_fn;
};

// T stands first so that callers name it and let the two function types be deduced, as in
// `custom<Stamp>(read, write)`.
template <class T, class R, class W>
constexpr Custom<T, R, W> custom(R read_fn, W write_fn) {
    return Custom<T, R, W>{read_fn, write_fn};
}

namespace detail {

// These traits recognise a template whatever its arguments. RecordCodec needs is_field before it
// touches `name`, `readable` or `def` of an entry, because an Extra entry has no such members.
template <class X>
struct is_field : std::false_type {};
template <class T, class M, std::size_t NA, class D, class S>
struct is_field<Field<T, M, NA, D, S>> : std::true_type {};
template <class X>
struct is_extra : std::false_type {};
template <class T, class M>
struct is_extra<Extra<T, M>> : std::true_type {};
template <class X>
struct is_record : std::false_type {};
template <class T, class... E>
struct is_record<Record<T, E...>> : std::true_type {};
template <class X>
struct is_enumeration : std::false_type {};
template <class E, std::size_t N>
struct is_enumeration<Enumeration<E, N>> : std::true_type {};
template <class X>
struct is_custom : std::false_type {};
template <class T, class R, class W>
struct is_custom<Custom<T, R, W>> : std::true_type {};

// `form<T>` is a constexpr variable, so decltype gives a const type, which the partial
// specialisations above would not match without remove_cv_t.
template <class T>
using form_t = std::remove_cv_t<decltype(form<T>)>;

template <class T>
concept RecordForm = is_record<form_t<T>>::value;
template <class T>
concept EnumForm = is_enumeration<form_t<T>>::value;
template <class T>
concept CustomForm = is_custom<form_t<T>>::value;

template <class X>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};

// Gives the next byte still unconsumed, which is why Codec<bool> has to eat its first letter
// itself. End of input is reported here, so the codecs can compare the result with characters and
// need no end check of their own.
inline int start_value(Reader& r) {
    int c = r.peek_ws();
    if (c < 0) r.fail_peek(Reader::Code::EofWhileParsingValue);
    return c;
}

// A JSON number starts with a minus or a digit, so `+1`, `.5` and `NaN` are turned away before
// read_number() runs.
inline bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// Neither function may return: Codec<I>::read has no statement after these calls that would set
// `out`.
[[noreturn]] void integer_out_of_range(Reader& r, const Number& n, std::string_view expected);
[[noreturn]] void integer_from_float(Reader& r, const Number& n, std::string_view expected);

}  // namespace detail

// How a type is read and written. Specialised below for the built-in kinds and for every
// type with a declared form.
template <class T>
struct Codec;

// Shows the contract the codecs share: `optional` tells apply_missing() whether an absent key may
// leave the member empty, expected() gives the text that names the type in messages, read() takes
// one value from the reader and write() emits one.
template <>
struct Codec<std::string> {
    static constexpr bool optional = false;
    static std::string expected() { return "a string"; }
    static void read(Reader& r, std::string& out) {
        int c = detail::start_value(r);
        if (c != '"') r.invalid_type("a string");
        r.read_string(out);
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
    static constexpr bool optional = false;
    static std::string expected() { return "a boolean"; }
    static void read(Reader& r, bool& out) {
        int c = detail::start_value(r);
        // One letter decides the literal, and read_ident() then checks the rest, so `t` is eaten
        // before `rue` is compared.
        if (c == 't') {
            r.eat();
            r.read_ident("rue");
            out = true;
        } else if (c == 'f') {
            r.eat();
            r.read_ident("alse");
            out = false;
        } else {
            r.invalid_type("a boolean");
        }
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

// bool has its own codec. Plain char is left out, so this template does not read a char member as
// a number, while signed char and unsigned char count as i8 and u8.
template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
    static constexpr bool optional = false;
    // Chosen by size and sign, so different C++ types of one size share a name: long long and a
    // 64-bit long are both i64.
    static constexpr std::string_view type_text() {
        constexpr bool s = std::is_signed_v<I>;
        switch (sizeof(I)) {
            case 1: return s ? "i8" : "u8";
            case 2: return s ? "i16" : "u16";
            case 4: return s ? "i32" : "u32";
            default: return s ? "i64" : "u64";
        }
    }
    static std::string expected() { return std::string(type_text()); }
    static void read(Reader& r, I& out) {
        int c = detail::start_value(r);
        if (!detail::starts_number(c)) r.invalid_type(type_text());
        Number n = r.read_number();
        using L = std::numeric_limits<I>;
        switch (n.kind) {
            case Number::Kind::U64:
                // Compares as unsigned 64-bit values; the cast of max() loses nothing, as max() is
                // never negative. For a u8 member the limit is 255, so 300 fails and 255 passes.
                if (n.u > static_cast<std::uint64_t>(L::max())) detail::integer_out_of_range(r, n, type_text());
                out = static_cast<I>(n.u);
                return;
            case Number::Kind::I64:
                // I64 is treated as the kind for negative numbers: an unsigned member refuses it
                // outright, and a signed one tests the lower bound alone. For i8, -129 is below
                // -128 and fails. If the reader used I64 for large positive numbers too, an upper
                // check would be needed here.
                if constexpr (std::is_unsigned_v<I>) {
                    detail::integer_out_of_range(r, n, type_text());
                } else {
                    if (n.i < static_cast<std::int64_t>(L::min())) detail::integer_out_of_range(r, n, type_text());
                    out = static_cast<I>(n.i);
                }
                return;
            // A number the reader classes as F64 is refused without a test whether its value is
            // whole.
            case Number::Kind::F64: detail::integer_from_float(r, n, type_text());
        }
    }
    static void write(Writer& w, I v) {
        if constexpr (std::is_signed_v<I>) {
            w.integer(static_cast<std::int64_t>(v));
        } else {
            w.integer(static_cast<std::uint64_t>(v));
        }
    }
};

template <class F>
    requires std::is_floating_point_v<F>
struct Codec<F> {
    static constexpr bool optional = false;
    static constexpr std::string_view type_text() { return sizeof(F) == 4 ? "f32" : "f64"; }
    static std::string expected() { return std::string(type_text()); }
    static void read(Reader& r, F& out) {
        int c = detail::start_value(r);
        if (!detail::starts_number(c)) r.invalid_type(type_text());
        Number n = r.read_number();
        // Integers are accepted for a floating-point member and may lose digits in the cast:
        // 16777217 read into a 32-bit float becomes 16777216.
        switch (n.kind) {
            case Number::Kind::U64: out = static_cast<F>(n.u); return;
            case Number::Kind::I64: out = static_cast<F>(n.i); return;
            case Number::Kind::F64: out = static_cast<F>(n.d); return;
        }
    }
    static void write(Writer& w, F v) {
        // A 32-bit float is handed over as a float. Widened to double, 0.1f would be
        // 0.10000000149011612, and those extra digits could reach the output.
        if constexpr (sizeof(F) == 4) {
            w.number(static_cast<float>(v));
        } else {
            w.number(static_cast<double>(v));
        }
    }
};

template <class T>
struct Codec<std::optional<T>> {
    // Makes an absent key legal without a declared default: apply_missing() resets the member, so
    // an absent key and an explicit null both give an empty optional.
    static constexpr bool optional = true;
    static std::string expected() { return Codec<T>::expected(); }
    static void read(Reader& r, std::optional<T>& out) {
        int c = detail::start_value(r);
        // Null is taken here before the inner codec sees it, so an optional of boost::json::value
        // is empty after `null` and does not hold a null value.
        if (c == 'n') {
            r.eat();
            r.read_ident("ull");
            out.reset();
            return;
        }
        // The value is built first and filled in place, so after a failed read `out` may hold a
        // half-read value. The other codecs that fill containers and records work in place too; a
        // target should not be used once an Error has come out.
        out.emplace();
        Codec<T>::read(r, *out);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(w, *v);
        } else {
            w.null();
        }
    }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
    static constexpr bool optional = false;
    static std::string expected() { return "a sequence"; }
    static void read(Reader& r, std::vector<T, A>& out) {
        int c = detail::start_value(r);
        if (c != '[') r.invalid_type("a sequence");
        r.begin_array();
        out.clear();
        bool first = true;
        std::size_t i = 0;
        while (r.next_element(first)) {
            try {
                // std::vector<bool> packs its elements and has no bool& to hand out, so each value
                // is read into a local and then appended.
                if constexpr (std::is_same_v<T, bool>) {
                    bool b = false;
                    Codec<bool>::read(r, b);
                    out.push_back(b);
                } else {
                    Codec<T>::read(r, out.emplace_back());
                }
            } catch (Error& e) {
                // The error is caught by reference and rethrown with a bare `throw`, so one object
                // collects a segment at each level on its way out: a failure at key `id` of the
                // third element has the path `[2].id`. Errors from next_element() itself lie
                // outside the try and get no index.
                e.prepend_index(i);
                throw;
            }
            ++i;
        }
        r.end_array();
    }
    static void write(Writer& w, const std::vector<T, A>& v) {
        w.arr_open();
        bool first = true;
        for (const auto& e : v) {
            w.arr_elem(first);
            Codec<T>::write(w, e);
        }
        w.arr_close(first);
    }
};

namespace detail {
template <class Map>
struct MapCodec {
    using T = typename Map::mapped_type;
    static constexpr bool optional = false;
    static std::string expected() { return "a map"; }
    static void read(Reader& r, Map& out) {
        int c = start_value(r);
        if (c != '{') r.invalid_type("a map");
        r.begin_object();
        out.clear();
        bool first = true;
        while (r.next_key(first)) {
            // Copied at once, because the view from read_str() may lie in the reader's scratch
            // buffer, and the key is still needed after the value has been read, for the error
            // path and for the insertion.
            std::string key(r.read_str());
            T value{};
            try {
                r.colon();
                Codec<T>::read(r, value);
            } catch (Error& e) {
                e.prepend_key(key);
                throw;
            }
            // The last of several equal keys wins: `{"a":1,"a":2}` ends with 2. A declared record
            // field given twice is an error instead.
            out.insert_or_assign(std::move(key), std::move(value));
        }
        r.end_object();
    }
    static void write(Writer& w, const Map& v) {
        w.obj_open();
        bool first = true;
        // Keys come out in the container's own order: that of the comparator for std::map,
        // unspecified for std::unordered_map, so text that must be stable calls for the former.
        for (const auto& [k, e] : v) {
            w.obj_key(k, first);
            Codec<T>::write(w, e);
        }
        w.obj_close(first);
    }
};
}  // namespace detail

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> : detail::MapCodec<std::map<std::string, T, C, A>> {};
template <class T, class H, class E, class A>
struct Codec<std::unordered_map<std::string, T, H, E, A>>
    : detail::MapCodec<std::unordered_map<std::string, T, H, E, A>> {};

template <>
struct Codec<boost::json::value> {
    // Null is an ordinary value here, but an absent key is not: without a declared default, a
    // record still reports the member as missing.
    static constexpr bool optional = false;
    static std::string expected() { return "any valid JSON value"; }
    static void read(Reader& r, boost::json::value& out) { out = r.parse_value(); }
    static void write(Writer& w, const boost::json::value& v) { w.value(v); }
};

template <>
struct Codec<boost::json::object> {
    static constexpr bool optional = false;
    static std::string expected() { return "a map"; }
    static void read(Reader& r, boost::json::object& out) {
        if (detail::start_value(r) != '{') r.invalid_type("a map");
        // The brace was checked without being consumed, so parse_value() sees the whole object and
        // get_object() cannot meet another kind.
        out = std::move(r.parse_value().get_object());
    }
    static void write(Writer& w, const boost::json::object& v) { w.value(v); }
};

template <>
struct Codec<boost::json::array> {
    static constexpr bool optional = false;
    static std::string expected() { return "a sequence"; }
    static void read(Reader& r, boost::json::array& out) {
        if (detail::start_value(r) != '[') r.invalid_type("a sequence");
        out = std::move(r.parse_value().get_array());
    }
    static void write(Writer& w, const boost::json::array& v) { w.value(v); }
};

namespace detail {

// An empty optional gives false and goes on to its codec, which writes null as well. The
// assertions turn non_finite_as_null() on any other member type into a clear compile error.
template <class M>
bool non_finite(const M& m) {
    if constexpr (is_optional<M>::value) {
        static_assert(std::is_floating_point_v<typename M::value_type>, "non_finite_as_null needs a float");
        return m && !std::isfinite(*m);
    } else {
        static_assert(std::is_floating_point_v<M>, "non_finite_as_null needs a float");
        return !std::isfinite(m);
    }
}

// Reads and writes a struct by its form. The entry tuple can be indexed at compile time only, so
// it is mirrored in arrays (`names`, `readable`, `readers`) that a key found at run time can
// index. Extra entries keep their slot in these arrays, with an empty name and `readable` false;
// leaving them out would shift the later indices.
template <class T>
struct RecordCodec {
    static constexpr const auto& F = form<T>;
    using Entries = decltype(F.entries);
    static constexpr std::size_t N = std::tuple_size_v<Entries>;
    using Seq = std::make_index_sequence<N>;

    template <std::size_t I>
    using entry_t = std::tuple_element_t<I, Entries>;
    template <std::size_t I>
    static constexpr bool is_field_v = is_field<entry_t<I>>::value;

    template <std::size_t... I>
    static constexpr bool has_extra_(std::index_sequence<I...>) {
        return (is_extra<entry_t<I>>::value || ...);
    }
    // Changes three rules at once: unknown keys are kept, deny_unknown() has no effect because the
    // keeping branch comes first, and the array form is refused.
    static constexpr bool has_extra = has_extra_(Seq{});

    template <std::size_t I>
    static constexpr std::string_view name_of() {
        if constexpr (is_field_v<I>) {
            return std::get<I>(F.entries).name;
        } else {
            return {};
        }
    }
    template <std::size_t I>
    static constexpr bool readable_() {
        if constexpr (is_field_v<I>) {
            return std::get<I>(F.entries).readable;
        } else {
            return false;
        }
    }
    template <std::size_t... I>
    static constexpr std::array<std::string_view, N> names_(std::index_sequence<I...>) {
        return {name_of<I>()...};
    }
    template <std::size_t... I>
    static constexpr std::array<bool, N> readable_all_(std::index_sequence<I...>) {
        return {readable_<I>()...};
    }
    static constexpr std::array<std::string_view, N> names = names_(Seq{});
    static constexpr std::array<bool, N> readable = readable_all_(Seq{});

    template <std::size_t... I>
    static constexpr std::size_t positional_count_(std::index_sequence<I...>) {
        // Counts the elements of the full array form: each readable field adds 1, while write-only
        // fields and the extra member add 0.
        return (std::size_t{readable_<I>()} + ... + 0);
    }
    static constexpr std::size_t positional_count = positional_count_(Seq{});
    static constexpr bool optional = false;

    static std::string expected() {
        std::string_view n = F.name_.empty() ? type_name<T>() : F.name_;
        return "struct " + std::string(n);
    }

    // Built on first use; the initialisation of a local static is thread-safe, and the table is
    // not changed afterwards.
    static const KeyTable& table() {
        static const KeyTable t = [] {
            KeyTable k;
            k.reserve(N * 2);
            add_keys(k, Seq{});
            return k;
        }();
        return t;
    }
    template <std::size_t... I>
    static void add_keys(KeyTable& k, std::index_sequence<I...>) {
        (add_key<I>(k), ...);
    }
    template <std::size_t I>
    static void add_key(KeyTable& k) {
        if constexpr (is_field_v<I>) {
            constexpr auto& f = std::get<I>(F.entries);
            // The name and its aliases lead to the same index. Write-only fields are entered too:
            // read_object() sorts them out through `readable`, and write() relies on finding them
            // here to keep their keys out of the extras.
            k.add(f.name, static_cast<int>(I));
            for (auto a : f.aliases) k.add(a, static_cast<int>(I));
        }
    }

    // Readable field names, for "unknown field" messages.
    static const std::vector<std::string_view>& field_names() {
        static const std::vector<std::string_view> v = [] {
            std::vector<std::string_view> out;
            for (std::size_t i = 0; i < N; ++i)
                if (readable[i]) out.push_back(names[i]);
            return out;
        }();
        return v;
    }

    template <std::size_t I>
    static void read_entry(Reader& r, T& out) {
        if constexpr (is_field_v<I>) {
            constexpr auto& f = std::get<I>(F.entries);
            using M = typename entry_t<I>::member_type;
            Codec<M>::read(r, out.*(f.member));
        }
    }
    using ReadFn = void (*)(Reader&, T&);
    template <std::size_t... I>
    static constexpr std::array<ReadFn, N> readers_(std::index_sequence<I...>) {
        return {&read_entry<I>...};
    }
    // Turns a run-time index into a call of the matching read_entry<I>, with no chain of
    // comparisons. For an Extra entry that function does nothing, and it is not reached, as
    // `readable` is false there.
    static constexpr std::array<ReadFn, N> readers = readers_(Seq{});

    // A missing key: applies the default and gives true, or gives false when it is required.
    template <std::size_t I>
    static bool apply_missing(T& out) {
        // The order of the branches is the rule: a default on the field beats defaults() on the
        // record, and both beat the empty optional. Under defaults() the member is left untouched,
        // so it holds the default-constructed value just when the caller passed in a fresh record.
        constexpr auto& f = std::get<I>(F.entries);
        using E = entry_t<I>;
        using M = typename E::member_type;
        using D = std::remove_cv_t<decltype(f.def)>;
        auto& m = out.*(f.member);
        if constexpr (std::is_same_v<D, DefaultCtor>) {
            m = M{};
        } else if constexpr (is_default_value<D>::value) {
            m = f.def.value;
        } else if constexpr (is_default_fn<D>::value) {
            m = f.def.fn();
        } else if constexpr (F.defaults_) {
            // Keeps what the default-constructed record holds.
        } else if constexpr (Codec<M>::optional) {
            m.reset();
        } else {
            return false;
        }
        return true;
    }
    template <class D>
    struct is_default_value : std::false_type {};
    template <class V>
    struct is_default_value<DefaultValue<V>> : std::true_type {};
    template <class D>
    struct is_default_fn : std::false_type {};
    template <class Fn>
    struct is_default_fn<DefaultFn<Fn>> : std::true_type {};

    template <std::size_t... I>
    static void finish_missing(Reader& r, T& out, const std::array<bool, N>& seen, std::index_sequence<I...>) {
        (check_missing<I>(r, out, seen), ...);
    }
    template <std::size_t I>
    static void check_missing(Reader& r, T& out, const std::array<bool, N>& seen) {
        // Write-only fields are passed over: they are not reported as missing, and no default is
        // applied to them.
        if constexpr (readable_<I>()) {
            if (!seen[I] && !apply_missing<I>(out)) {
                r.fail_data("missing field `" + std::string(names[I]) + "`");
            }
        }
    }

    static boost::json::object* extra_of(T& out) { return extra_of_(out, Seq{}); }
    template <std::size_t... I>
    static boost::json::object* extra_of_(T& out, std::index_sequence<I...>) {
        boost::json::object* p = nullptr;
        ((p = p ? p : extra_at<I>(out)), ...);
        return p;
    }
    template <std::size_t I>
    static boost::json::object* extra_at(T& out) {
        if constexpr (is_extra<entry_t<I>>::value) {
            auto& m = out.*(std::get<I>(F.entries).member);
            if constexpr (is_optional<std::remove_cvref_t<decltype(m)>>::value) {
                // Reading an object leaves an optional extra member engaged even when no unknown
                // key turns up. Writing takes the record as const and passes over an empty one.
                if (!m) m.emplace();
                return &*m;
            } else {
                return &m;
            }
        } else {
            return nullptr;
        }
    }
    template <std::size_t I>
    static const boost::json::object* extra_at_const(const T& v) {
        if constexpr (is_extra<entry_t<I>>::value) {
            const auto& m = v.*(std::get<I>(F.entries).member);
            if constexpr (is_optional<std::remove_cvref_t<decltype(m)>>::value) {
                return m ? &*m : nullptr;
            } else {
                return &m;
            }
        } else {
            return nullptr;
        }
    }

    // Accepts an object or, without an extra member, an array whose elements follow the readable
    // fields in declaration order: for fields `x` and `y`, `{"x":1,"y":2}` and `[1,2]` give the
    // same record.
    static void read(Reader& r, T& out) {
        int c = start_value(r);
        if (c == '{') {
            read_object(r, out);
        } else if (c == '[' && !has_extra) {
            read_array(r, out);
        } else {
            r.invalid_type(expected());
        }
    }

    static void read_object(Reader& r, T& out) {
        const KeyTable& tab = table();
        r.begin_object();
        std::array<bool, N> seen{};
        boost::json::object* extra = nullptr;
        if constexpr (has_extra) {
            extra = extra_of(out);
            // Drops keys left from an earlier read into the same record, which would otherwise mix
            // with the new ones.
            extra->clear();
        }
        bool first = true;
        while (r.next_key(first)) {
            std::string_view key = r.read_str();
            std::string kept;
            // A key in the scratch buffer could be overwritten while its value is read, and the
            // catch blocks below still need it, so it is copied. Any other key stays a view, which
            // saves a string copy per key. `kept` is declared outside this block so that the view
            // stays valid for the whole round.
            if (r.last_str_in_scratch()) {
                kept.assign(key);
                key = kept;
            }
            int idx = tab.find(key);
            // A write-only field is in the table but not readable, so its key takes the path of an
            // unknown one: kept, refused or skipped.
            if (idx >= 0 && readable[static_cast<std::size_t>(idx)]) {
                auto i = static_cast<std::size_t>(idx);
                // `seen` goes by field, not by key text, so a field given once by its name and
                // once by an alias is a duplicate too; the message shows the declared name.
                if (seen[i]) r.fail_data("duplicate field `" + std::string(names[i]) + "`");
                seen[i] = true;
                try {
                    r.colon();
                    readers[i](r, out);
                } catch (Error& e) {
                    e.prepend_key(key);
                    throw;
                }
            } else if constexpr (has_extra) {
                try {
                    r.colon();
                    // Equal unknown keys do not fail: the later value replaces the earlier one.
                    extra->insert_or_assign(key, r.parse_value());
                } catch (Error& e) {
                    e.prepend_key(key);
                    throw;
                }
            } else {
                // Refused before the value is read. The message already names the key, so it is
                // not added to the path.
                if constexpr (F.deny_unknown_) {
                    const auto& fields = field_names();
                    r.fail_data(unknown_field(key, fields.data(), fields.size()));
                }
                try {
                    r.colon();
                    r.skip_value();
                } catch (Error& e) {
                    e.prepend_key(key);
                    throw;
                }
            }
        }
        r.end_object();
        // Runs after the closing brace, because until then a key could still follow. Fields are
        // checked in declaration order, so the first one missing without a default is the one
        // reported.
        finish_missing(r, out, seen, Seq{});
    }

    static void read_array(Reader& r, T& out) {
        r.begin_array();
        bool first = true;
        std::size_t count = 0;
        bool ended = false;
        read_positions(r, out, first, count, ended, Seq{});
        // If the array ran out early, read_position() has already called end_array(), and a second
        // call would take input that belongs to the enclosing value.
        if (!ended) {
            std::size_t total = count;
            while (r.next_element(first)) {
                // The surplus is read to its end so that the message can give the true length:
                // four elements for two fields give `invalid length 4`.
                r.skip_value();
                ++total;
            }
            r.end_array();
            if (total > count) {
                r.fail_data("invalid length " + std::to_string(total) + ", expected fewer elements in array");
            }
        }
    }
    template <std::size_t... I>
    static void read_positions(Reader& r, T& out, bool& first, std::size_t& count, bool& ended,
                               std::index_sequence<I...>) {
        (read_position<I>(r, out, first, count, ended), ...);
    }
    template <std::size_t I>
    static void read_position(Reader& r, T& out, bool& first, std::size_t& count, bool& ended) {
        if constexpr (readable_<I>()) {
            if (!ended) {
                if (r.next_element(first)) {
                    try {
                        read_entry<I>(r, out);
                    } catch (Error& e) {
                        // Uses the element's position, not I: a write-only field declared earlier
                        // takes up an entry index but no array element.
                        e.prepend_index(count);
                        throw;
                    }
                    ++count;
                    return;
                }
                // From here on, the remaining readable fields go straight to their defaults. For
                // `[1]` and the fields `x` and `y`, `y` needs a default or must be optional;
                // otherwise the read fails with `invalid length 1`.
                ended = true;
                r.end_array();
            }
            if (!apply_missing<I>(out)) {
                r.fail_data("invalid length " + std::to_string(count) + ", expected " + expected() + " with " +
                            std::to_string(positional_count) +
                            (positional_count == 1 ? " element" : " elements"));
            }
        }
    }

    template <std::size_t I>
    static void write_entry(Writer& w, const T& v, bool& first) {
        if constexpr (is_field_v<I>) {
            constexpr auto& f = std::get<I>(F.entries);
            if constexpr (f.writable) {
                using M = typename entry_t<I>::member_type;
                using S = std::remove_cv_t<decltype(f.skip)>;
                const M& m = v.*(f.member);
                if constexpr (std::is_same_v<S, SkipIfNone>) {
                    if (!m) return;
                } else if constexpr (std::is_same_v<S, SkipIfEmpty>) {
                    if constexpr (is_optional<M>::value) {
                        // Covers both ways of having nothing to write: no container at all, and a
                        // container without elements.
                        if (!m || m->empty()) return;
                    } else {
                        if (m.empty()) return;
                    }
                } else if constexpr (!std::is_same_v<S, NoSkip>) {
                    if (f.skip.pred(m)) return;
                }
                // The skip rules had to be settled before this point: once the key is out, exactly
                // one value must follow, which is why the null branch below returns before the
                // codec runs.
                w.obj_key(f.name, first);
                if constexpr (f.non_finite_null) {
                    if (non_finite(m)) {
                        w.null();
                        return;
                    }
                }
                Codec<M>::write(w, m);
            }
        }
    }
    template <std::size_t... I>
    static void write_entries(Writer& w, const T& v, bool& first, std::index_sequence<I...>) {
        (write_entry<I>(w, v, first), ...);
    }
    template <std::size_t... I>
    static const boost::json::object* extra_const_(const T& v, std::index_sequence<I...>) {
        const boost::json::object* p = nullptr;
        ((p = p ? p : extra_at_const<I>(v)), ...);
        return p;
    }

    static void write(Writer& w, const T& v) {
        w.obj_open();
        bool first = true;
        write_entries(w, v, first, Seq{});
        if constexpr (has_extra) {
            if (const boost::json::object* extra = extra_const_(v, Seq{})) {
                // The table also knows aliases and read-only fields, so an extra key with such a
                // name is dropped even when the field itself was not written. Without the check, a
                // key could appear twice in the object.
                const KeyTable& tab = table();
                for (const auto& kv : *extra) {
                    // A record built in code may hold a declared key among its extras too.
                    if (tab.find(kv.key()) >= 0) continue;
                    w.obj_key(kv.key(), first);
                    w.value(kv.value());
                }
            }
        }
        w.obj_close(first);
    }
};

// Maps enum values to JSON strings by scanning the entries in declaration order, so if two entries
// share a text or a value, the first one wins. There is no lookup table as for records.
template <class E>
struct EnumCodec {
    static constexpr const auto& F = form<E>;
    static constexpr std::size_t N = F.entries.size();
    static constexpr std::array<std::string_view, N> texts_() {
        std::array<std::string_view, N> t{};
        for (std::size_t i = 0; i < N; ++i) t[i] = F.entries[i].text;
        return t;
    }
    static constexpr std::array<std::string_view, N> texts = texts_();
    static constexpr bool optional = false;
    static std::string expected() {
        return "enum " + std::string(F.name_.empty() ? type_name<E>() : F.name_);
    }
    // Unused alias slots hold empty views and are passed over; otherwise an empty input string
    // would match the first entry with a free slot.
    static const EnumEntry<E>* find(std::string_view s) {
        for (const auto& e : F.entries) {
            if (e.text == s) return &e;
            for (auto a : e.aliases)
                if (!a.empty() && a == s) return &e;
        }
        return nullptr;
    }
    static std::string unknown(std::string_view s) { return unknown_variant(s, texts.data(), N); }
    static void read(Reader& r, E& out) {
        int c = start_value(r);
        if (c != '"') r.invalid_type(expected());
        // The view is used up before the reader moves on, so no copy is needed here.
        std::string_view s = r.read_str();
        const EnumEntry<E>* e = find(s);
        // Relies on fail_data() not returning, as `e` is dereferenced next.
        if (!e) r.fail_data(unknown(s));
        out = e->value;
    }
    // A value without an entry, such as an integer cast to the enum type, throws with its number
    // in the message, so a write can fail halfway through a document.
    static std::string_view text(E v) {
        for (const auto& e : F.entries)
            if (e.value == v) return e.text;
        throw Error(Error::Kind::Data, "enum value without a text: " +
                                           std::to_string(static_cast<long long>(v)));
    }
    static void write(Writer& w, E v) { w.string(text(v)); }
};

template <class T>
struct CustomCodec {
    static constexpr const auto& F = form<T>;
    static constexpr bool optional = is_optional<T>::value;
    static std::string expected() { return std::string(type_name<T>()); }
    // Applies the form to a value already in memory; there is no reader to add a position to an
    // error.
    static T from(const boost::json::value& v) { return F.read_fn(v); }
    static void read(Reader& r, T& out) {
        // Called for its end-of-input check alone; the byte does not matter, as read_fn decides
        // which kinds it accepts.
        start_value(r);
        // Stays outside the try, so errors in the text itself do not go through locate(). An error
        // from read_fn does, since data_error() builds it without a position.
        boost::json::value v = r.parse_value();
        try {
            out = F.read_fn(v);
        } catch (Error& e) {
            r.locate(e);
            throw;
        }
    }
    static void write(Writer& w, const T& v) { w.value_in_order(F.write_fn(v)); }
};

}  // namespace detail

// Here a declared form becomes a codec. A form is of one kind, so at most one of the three
// constraints holds. The form must be declared before Codec is first used for its type, because
// the specialisation is chosen at that point.
template <class T>
    requires detail::RecordForm<T>
struct Codec<T> : detail::RecordCodec<T> {};
template <class T>
    requires detail::EnumForm<T>
struct Codec<T> : detail::EnumCodec<T> {};
template <class T>
    requires detail::CustomForm<T>
struct Codec<T> : detail::CustomCodec<T> {};

}  // namespace velmor::json
