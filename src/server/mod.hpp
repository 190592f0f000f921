// Router assembly: the backend's complete HTTP application for one run target. Starts the
// background tasks of the chosen route family, merges every route group in its fixed order,
// adds `/`, `/healthz` and `/readyz`, and lays the outer layers. Called once per backend start,
// inside the backend's io_context (the tasks it starts need it).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "http/router.hpp"
#include "server/runtime_target.hpp"
#include "server/state.hpp"

namespace velmor::server {

inline constexpr std::string_view APP_VERSION = "1.0.40";

// A route conflict between merged tables throws std::logic_error: a programming error that
// stops start-up.
http::App create_server_for_target(AppState state, ServerRuntimeTarget target, boost::asio::any_io_executor executor);

// Turns AppError, JSON reader errors and I/O errors into the JSON error body.
std::optional<http::Response> translate_app_error(std::exception_ptr error);

}  // namespace velmor::server
