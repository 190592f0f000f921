// The LLM client's view of the fal queue client: what a line on a fal queue endpoint needs
// to run its request as a queue job. Safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace velmor::server::routes::llm::fal_bridge {

bool is_fal_queue_endpoint(std::string_view url);

// Submits `body`, polls until the job ends and gives its result JSON. Every failure arrives as
// an AppError: the queue client's own, or a failed job mapped by fal_queue_failure_error.
boost::asio::awaitable<boost::json::value> submit_and_poll_json(std::string api_key, std::string endpoint,
                                                                boost::json::value body);

}  // namespace velmor::server::routes::llm::fal_bridge
