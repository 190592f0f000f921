// The HTTP framework as route code sees it: requests, responses, routers, layers, blocking().
// Includes no transport code, so a route file that includes only this compiles quickly.
// Serving lives in http/server.hpp.
#pragma once

#include "http/blocking.hpp"
#include "http/headers.hpp"
#include "http/layers.hpp"
#include "http/log.hpp"
#include "http/multipart_stream.hpp"
#include "http/rejection.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
