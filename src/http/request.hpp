// The request record a handler sees: method, target, headers, the body (buffered, or read as a
// stream by routes wrapped in http::streamed_body), path parameters, the router's state and
// per-request extensions, plus the typed extractors that refuse bad input with the framework's
// exact texts (see rejection.hpp).
// A Request belongs to one connection and is used by one coroutine at a time; not synchronised.
#pragma once

#include <any>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/headers.hpp"
#include "http/rejection.hpp"

#include "json/json.hpp"

namespace velmor {
namespace asio = boost::asio;
}

namespace velmor::http {

// The framework's body limit when none is laid.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    Headers headers;
    std::string body;
};

struct MultipartForm {
    std::vector<MultipartPart> parts;
    // First part of that name, or null.
    const MultipartPart* find(std::string_view name) const;
};

class Request;
class MultipartStream;  // http/multipart_stream.hpp

namespace detail {
// Reads the body off the connection into the request, honouring its body limit. Set by the
// transport; absent for requests built in memory.
using BodySource = std::function<asio::awaitable<void>(Request&)>;
// Reads the next piece of the body off the connection, nullopt at its end. A failure or a body
// over the limit is recorded in the request's body state (then nullopt). Set by the transport.
using ChunkSource = std::function<asio::awaitable<std::optional<std::string>>(Request&)>;
struct RequestAccess;

template <class T> constexpr std::string_view number_type_name() {
    if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? "f32" : "f64";
    else if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    }
}

// Decimal integer with one optional leading sign, the whole text and nothing else.
template <class T> std::optional<T> parse_integer(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
    if (negative && std::is_unsigned_v<T>) return std::nullopt;
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if constexpr (std::is_signed_v<T>) {
        const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
        if (magnitude > limit) return std::nullopt;
        Wide v = negative ? static_cast<Wide>(0 - magnitude) : static_cast<Wide>(magnitude);
        return static_cast<T>(v);
    } else {
        if (magnitude > std::numeric_limits<T>::max()) return std::nullopt;
        return static_cast<T>(magnitude);
    }
}

std::optional<double> parse_float(std::string_view s);
}  // namespace detail

class Request {
public:
    Request() = default;
    // A request built in memory (tests, internal calls): the body is already buffered.
    Request(std::string method, std::string target, Headers headers = {}, std::string body = {});

    std::string_view method() const noexcept { return method_; }
    std::string_view target() const noexcept { return target_; }
    // Raw path, as sent (not percent-decoded).
    std::string_view path() const noexcept;
    // Raw text after '?', empty when there is none.
    std::string_view query_string() const noexcept;
    const Headers& headers() const noexcept { return headers_; }
    Headers& headers() noexcept { return headers_; }
    std::string_view remote_address() const noexcept { return remote_address_; }
    void set_remote_address(std::string a) { remote_address_ = std::move(a); }

    // The buffered body. Throws Rejection 413 when it was over the body limit, 400 when it
    // could not be read.
    std::string_view body() const;

    // Percent-decoded path parameter of the matched route, or nullopt.
    std::optional<std::string> path_param(std::string_view name) const;
    // Typed path parameter: std::string, integers (range-checked, optional sign), float types.
    // Throws Rejection 400 "Invalid URL: ...".
    template <class T> T path(std::string_view name) const;

    // JSON body into T (415 / 400 / 422 refusals).
    template <class T> T json() const;
    // Query string into T (400 refusal).
    template <class T> T query() const;
    // multipart/form-data body (400 refusals; the body limit applies).
    MultipartForm multipart() const;

    // The state attached to the router. Throws std::logic_error when it is absent or another type.
    template <class S> const S& state() const {
        if (const S* s = state_ ? std::any_cast<S>(state_) : nullptr) return *s;
        throw std::logic_error("router state missing or of another type");
    }

    template <class T> void set_extension(T value) {
        extensions_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
    }
    template <class T> T* extension() {
        auto it = extensions_.find(std::type_index(typeid(T)));
        return it == extensions_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    template <class T> const T* extension() const {
        auto it = extensions_.find(std::type_index(typeid(T)));
        return it == extensions_.end() ? nullptr : static_cast<const T*>(it->second.get());
    }

    // Limit for the body when it is buffered; nullopt means none. Layers set it before routing.
    void set_body_limit(std::optional<std::size_t> limit) { body_limit_ = limit; }
    std::optional<std::size_t> body_limit() const noexcept { return body_limit_; }

    // Reads the body off the connection (once). The router does this before a route's handler,
    // unless the route was wrapped in http::streamed_body.
    asio::awaitable<void> buffer_body();

    // The body as a stream, for routes wrapped in http::streamed_body: the next piece as it
    // arrives (at most a few hundred KiB), nullopt at the end. The body limit counts the bytes
    // read; passing it throws Rejection 413, a failed read Rejection 400 (the texts of body()).
    // On a request whose body is already buffered it hands that body out in pieces. Once
    // streaming has begun, body() and multipart() throw std::logic_error.
    asio::awaitable<std::optional<std::string>> read_body_chunk();
    // multipart/form-data read part after part as it arrives (http/multipart_stream.hpp).
    // Throws Rejection 400 for a missing or bad boundary before reading anything.
    asio::awaitable<MultipartStream> multipart_stream();

private:
    friend struct detail::RequestAccess;
    enum class BodyState { Buffered, Pending, Streaming, TooLarge, Failed };

    const std::string& raw_param(std::string_view name) const;

    std::string method_;
    std::string target_;
    Headers headers_;
    std::string body_;
    std::string remote_address_;
    BodyState body_state_ = BodyState::Buffered;
    std::string body_error_;
    std::optional<std::size_t> body_limit_ = kDefaultBodyLimit;
    detail::BodySource body_source_;
    detail::ChunkSource chunk_source_;  // cleared at the end of a streamed body
    std::size_t body_offset_ = 0;       // of a buffered body handed out in pieces
    std::vector<std::pair<std::string, std::string>> params_;  // decoded
    std::string params_error_;  // set when a parameter is not valid UTF-8 once decoded
    const std::any* state_ = nullptr;
    const void* app_ = nullptr;
    std::unordered_map<std::type_index, std::shared_ptr<void>> extensions_;
};

template <class T> T Request::path(std::string_view name) const {
    const std::string& raw = raw_param(name);
    if constexpr (std::is_same_v<T, std::string>) {
        return raw;
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (auto v = detail::parse_integer<T>(raw)) return *v;
        rejection::unparsable_param(raw, detail::number_type_name<T>());
    } else if constexpr (std::is_floating_point_v<T>) {
        if (auto v = detail::parse_float(raw)) return static_cast<T>(*v);
        rejection::unparsable_param(raw, detail::number_type_name<T>());
    } else {
        static_assert(sizeof(T) == 0, "unsupported path parameter type");
    }
}

namespace detail {
// application/json or application/<x>+json, parameters allowed.
bool is_json_content_type(const Headers& headers);
}  // namespace detail

template <class T> T Request::json() const {
    if (!detail::is_json_content_type(headers_)) rejection::json_content_type();
    std::string_view text = body();
    try {
        return velmor::json::read<T>(text);
    } catch (const velmor::json::Error& e) {
        if (e.is_syntax()) rejection::json_syntax(e.with_path());
        rejection::json_data(e.with_path());
    }
}

template <class T> T Request::query() const {
    try {
        return velmor::json::from_query<T>(query_string());
    } catch (const velmor::json::Error& e) {
        rejection::query(e.message);
    }
}

}  // namespace velmor::http
