// The JSON toolkit: strict reading of JSON text (and URL query strings) into typed records,
// free-form parsing into boost::json values, and writing records and values back, compact or
// pretty. A type's JSON form is declared once with json::form (form.hpp):
//
//   struct EndFrame { std::optional<std::string> image_url; std::optional<std::string> prompt; };
//   template <> inline constexpr auto json::form<EndFrame> = json::record(
//       json::field("image_url", &EndFrame::image_url),
//       json::field("prompt", &EndFrame::prompt).alias("promptText"));
//
// (the specialisation is written in namespace velmor or velmor::json). Records read from an
// object, or from an array of their fields in declared order. Errors are json::Error, with
// the failing value's path and, for text, line and column. Every function is safe to call
// from several threads at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "json/error.hpp"
#include "json/form.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace velmor::json {

// Strict parse of the whole text into T: no trailing characters, valid UTF-8, recursion
// limit 128.
template <class T>
T read(std::string_view text) {
    Reader r(text);
    T out{};
    Codec<T>::read(r, out);
    r.finish();
    return out;
}

// Free-form strict parse. A key given twice in one object keeps its last value. Integers
// become int64, else uint64, else double; numbers with fraction or exponent become double.
boost::json::value parse(std::string_view text);

template <class T>
std::string write(const T& value) {
    Writer w(false);
    Codec<T>::write(w, value);
    return w.take();
}

template <class T>
std::string write_pretty(const T& value) {
    Writer w(true);
    Codec<T>::write(w, value);
    return w.take();
}

// Free-form values keep their objects' own order here (their order of insertion).
std::string write_in_order(const boost::json::value& value);

// The record rules applied to a parsed value; errors carry a path but no position.
template <class T>
T from_value(const boost::json::value& value) {
    std::string text = write_in_order(value);
    try {
        return read<T>(text);
    } catch (Error& e) {
        e.line = 0;
        e.column = 0;
        throw;
    }
}

// The value a record writes as (its text parsed back).
template <class T>
boost::json::value to_value(const T& value) {
    return parse(write(value));
}

namespace detail {

// "a=1&b=x%20y" as (key, value) pairs: '+' is a space, %XX decoded, invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view raw);
// Scalars from query text, refused with the messages of the system's text parsers.
std::int64_t query_signed(std::string_view s, std::int64_t min, std::int64_t max);
std::uint64_t query_unsigned(std::string_view s, std::uint64_t max);
double query_float(std::string_view s);
bool query_bool(std::string_view s);
std::string quote_for_message(std::string_view s);

template <class M>
void query_read(std::string_view text, M& out) {
    if constexpr (std::is_same_v<M, std::string>) {
        out.assign(text);
    } else if constexpr (std::is_same_v<M, bool>) {
        out = query_bool(text);
    } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
        out = static_cast<M>(query_signed(text, std::numeric_limits<M>::min(), std::numeric_limits<M>::max()));
    } else if constexpr (std::is_integral_v<M>) {
        out = static_cast<M>(query_unsigned(text, std::numeric_limits<M>::max()));
    } else if constexpr (std::is_floating_point_v<M>) {
        out = static_cast<M>(query_float(text));
    } else if constexpr (is_optional<M>::value) {
        query_read(text, out.emplace());
    } else if constexpr (EnumForm<M>) {
        const auto* e = EnumCodec<M>::find(text);
        if (!e) throw data_error(EnumCodec<M>::unknown(text));
        out = e->value;
    } else if constexpr (CustomForm<M>) {
        out = form<M>.read_fn(boost::json::value(text));
    } else {
        throw data_error("invalid type: string " + quote_for_message(text) + ", expected " +
                         Codec<M>::expected());
    }
}

template <class T, std::size_t I>
void query_entry(std::string_view text, T& out) {
    using RC = RecordCodec<T>;
    if constexpr (RC::template is_field_v<I>) {
        constexpr auto& f = std::get<I>(RC::F.entries);
        query_read(text, out.*(f.member));
    }
}

template <class T, std::size_t... I>
T from_query_(std::string_view raw, std::index_sequence<I...>) {
    using RC = RecordCodec<T>;
    using Fn = void (*)(std::string_view, T&);
    static constexpr std::array<Fn, RC::N> readers = {&query_entry<T, I>...};
    T out{};
    std::array<bool, RC::N> seen{};
    const KeyTable& tab = RC::table();
    for (const auto& [key, value] : decode_query(raw)) {
        int idx = tab.find(key);
        if (idx < 0 || !RC::readable[static_cast<std::size_t>(idx)]) {
            if constexpr (RC::F.deny_unknown_) {
                const auto& fields = RC::field_names();
                throw data_error(unknown_field(key, fields.data(), fields.size()));
            }
            continue;
        }
        auto i = static_cast<std::size_t>(idx);
        if (seen[i]) throw data_error("duplicate field `" + std::string(RC::names[i]) + "`");
        seen[i] = true;
        readers[i](value, out);
    }
    auto check = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if constexpr (RC::template readable_<J>()) {
            if (!seen[J] && !RC::template apply_missing<J>(out)) {
                throw data_error("missing field `" + std::string(RC::names[J]) + "`");
            }
        }
    };
    (check(std::integral_constant<std::size_t, I>{}), ...);
    return out;
}

}  // namespace detail

// A URL query string read into a record: scalars parsed from their text, strings as given,
// unknown keys ignored (unless the record denies them). Errors have no path or position.
template <class T>
    requires detail::RecordForm<T>
T from_query(std::string_view raw_query) {
    return detail::from_query_<T>(raw_query, std::make_index_sequence<detail::RecordCodec<T>::N>{});
}

}  // namespace velmor::json
