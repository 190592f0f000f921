/*
 * Forwards the LLM client's queue calls to the online media queue client and keeps only the
 * response part of its result.
 */
#include "server/routes/llm/fal_bridge.hpp"

#include "server/routes/online_media/fal_queue.hpp"

namespace velmor::server::routes::llm::fal_bridge {

bool is_fal_queue_endpoint(std::string_view url) { return online_media::fal_queue::is_fal_queue_endpoint(url); }

boost::asio::awaitable<boost::json::value> submit_and_poll_json(std::string api_key, std::string endpoint,
                                                                boost::json::value body) {
    // The parameters are held by value, so the caller's own strings need not outlive the wait for
    // the job.
    auto result = co_await online_media::fal_queue::submit_and_poll_json_result(std::move(api_key), std::nullopt,
                                                                                std::move(endpoint), std::move(body));
    co_return std::move(result.response);
}

}  // namespace velmor::server::routes::llm::fal_bridge
