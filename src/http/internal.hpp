// Framework-internal access to a Request's transport and routing fields. Used by router.cpp
// and server.cpp only; not part of the public surface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"

namespace velmor::http::detail {

struct RequestAccess {
    static void set_body_source(Request& r, BodySource source) {
        r.body_source_ = std::move(source);
        r.body_state_ = Request::BodyState::Pending;
    }
    // Both ways of reading one body; whichever the route uses first wins.
    static void set_body_sources(Request& r, BodySource whole, ChunkSource pieces) {
        set_body_source(r, std::move(whole));
        r.chunk_source_ = std::move(pieces);
    }
    static void set_body(Request& r, std::string body) {
        r.body_ = std::move(body);
        r.body_state_ = Request::BodyState::Buffered;
    }
    static void set_body_too_large(Request& r) { r.body_state_ = Request::BodyState::TooLarge; }
    static void set_body_failed(Request& r, std::string reason) {
        r.body_state_ = Request::BodyState::Failed;
        r.body_error_ = std::move(reason);
    }
    static bool body_pending(const Request& r) { return r.body_state_ == Request::BodyState::Pending; }
    static void set_params(Request& r, std::vector<std::pair<std::string, std::string>> params,
                           std::string error) {
        r.params_ = std::move(params);
        r.params_error_ = std::move(error);
    }
    static void set_state(Request& r, const std::any* state) { r.state_ = state; }
    static void set_app(Request& r, const void* app) { r.app_ = app; }
    static const void* app(const Request& r) { return r.app_; }
};

// Percent-decodes; nullopt for a malformed escape. plus_as_space for form encoding.
std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space = false);
bool is_valid_utf8(std::string_view s);
// The non-empty boundary of a multipart/form-data Content-Type, or nullopt.
std::optional<std::string> multipart_boundary(const Headers& headers);
// Value of a `key=value` parameter of a header such as Content-Disposition, unquoted.
std::optional<std::string> header_param(std::string_view header, std::string_view key);

}  // namespace velmor::http::detail
