// The fal request queue: which API bases are fal queues (fal's own hosts, or the Comfly relay's
// "/fal/" route), how a base becomes a submit endpoint and per-request status, result and cancel
// endpoints, which authorisation a queue request carries, how status words and messages are read
// from loosely shaped answers, and the JSON client that submits a job, polls it to its end and
// fetches its result. Also the registry of running requests through which a job can be found by
// its caller's key.
// Everything but the client is a pure function; the client is one coroutine per job and shares
// only the registry, whose lock is never held across a wait. Safe from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/url/url_view.hpp>

#include "http/client/client.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::online_media {

// The answer of an image, video or audio generation job, sent with HTTP 200 whether it succeeded.
struct OnlineGenerateResponse {
    bool success = false;
    std::optional<std::string> filename, subfolder, url;
    std::optional<std::string> error, hint, code, detail, user_message;
    std::optional<std::string> remote_task_id, remote_video_url;
};

}  // namespace velmor::server::routes::online_media

namespace velmor::server::routes::online_media::fal_queue {

inline constexpr std::string_view FAL_RUN_HOST = "fal.run";
inline constexpr std::string_view FAL_QUEUE_HOST = "queue.fal.run";
inline constexpr std::string_view FAL_DOMAIN = "fal.ai";
inline constexpr std::string_view COMFLY_API_HOST = "ai.comfly.chat";
inline constexpr std::string_view COMFLY_LEGACY_API_HOST = "comfly.chat";

struct FalQueueRequestEndpoints {
    std::optional<std::string> status_endpoint;
    std::optional<std::string> response_endpoint;
    std::optional<std::string> cancel_endpoint;
};

struct FalQueueJsonResult {
    std::optional<std::string> request_id;  // none: the submit answer itself is the result
    boost::json::value response;
};

// A completed job, or the failed response (success false) of a job that reached the provider.
using FalQueueOutcome = std::variant<FalQueueJsonResult, OnlineGenerateResponse>;

using KeyPath = std::initializer_list<std::string_view>;

bool is_official_fal_host(boost::urls::url_view url);
bool is_fal_queue_endpoint(std::string_view api_base_or_endpoint);
// The base as a submit endpoint: relay paths made canonical, query, fragment and trailing
// slashes dropped; none when it does not parse.
std::optional<std::string> normalize_endpoint(std::string_view api_base);
std::string canonical_comfly_fal_model_path(std::string_view model_path);
// ".../requests/{id}[/{suffix}]" under the normalised base; none for a bad base or blank id.
std::optional<std::string> build_request_endpoint(std::string_view api_base, std::string_view request_id,
                                                  std::optional<std::string_view> suffix);
// The URL an answer names under `member` (absolute or "/"-relative), moved onto the relay when
// the base is the relay.
std::optional<std::string> extract_queue_endpoint(std::string_view api_base, const boost::json::value& answer,
                                                  std::string_view member);
FalQueueRequestEndpoints extract_queue_request_endpoints(std::string_view api_base, const boost::json::value& answer);
// "Authorization: Key <key>" for official fal hosts, "Bearer <key>" elsewhere; nothing without a key.
void apply_queue_auth(http::client::Request& request, const std::optional<std::string>& api_key,
                      std::string_view endpoint);

// The first path that reaches a usable text (a trimmed string, an integer, a boolean, or an
// object's "message"/"detail").
std::optional<std::string> string_at_path(const boost::json::value& answer, std::initializer_list<KeyPath> paths);
std::string extract_status(const boost::json::value& answer);  // "UNKNOWN" when none
std::optional<std::string> extract_request_id(const boost::json::value& answer);
std::optional<std::string> extract_failure_reason(const boost::json::value& answer);
std::optional<std::string> extract_fal_error_message(const boost::json::value& answer);
std::string normalize_status(std::string_view status);
bool is_success_status(std::string_view status);
bool is_failure_status(std::string_view status);
// "endpoint=.. content_type=.. body=.." for an answer that could not be read.
std::string queue_response_hint(std::string_view endpoint, const std::optional<std::string>& content_type,
                                std::string_view body);
// The 502 error a failed fal job becomes.
AppError fal_queue_failure_error(const OnlineGenerateResponse& failed);

// Runs one JSON job: submit, poll (at once, then after 2, 4, 8, 8, ... s; 225 status requests at
// most), fetch the result. Throws AppError only when the submit gets no answer.
boost::asio::awaitable<FalQueueOutcome> submit_and_poll_json(std::optional<std::string> api_key,
                                                             std::optional<std::string> active_request_key,
                                                             std::string endpoint, boost::json::value body);
// The same, with a failed job thrown as fal_queue_failure_error.
boost::asio::awaitable<FalQueueJsonResult> submit_and_poll_json_result(std::optional<std::string> api_key,
                                                                       std::optional<std::string> active_request_key,
                                                                       std::string endpoint, boost::json::value body);

// ---- Running requests ---------------------------------------------------------------------

struct ActiveFalRequest {
    std::string api_base;  // as the job was submitted with
    std::optional<std::string> api_key;
    std::string request_id;
};

// Held by a job while it runs; owns the registry entry under its key (when it has one) and
// removes it on destruction unless a newer job has taken the key.
class ActiveFalRequestRegistration {
public:
    static ActiveFalRequestRegistration new_(const std::optional<std::string>& key, std::string api_base,
                                             const std::optional<std::string>& api_key, std::string request_id);
    ActiveFalRequestRegistration(ActiveFalRequestRegistration&& o) noexcept;
    ActiveFalRequestRegistration& operator=(ActiveFalRequestRegistration&&) = delete;
    ~ActiveFalRequestRegistration();

    const std::string& request_id() const { return request_id_; }
    const std::optional<std::string>& key() const { return key_; }

private:
    ActiveFalRequestRegistration(std::string request_id, std::optional<std::string> key)
        : request_id_(std::move(request_id)), key_(std::move(key)) {}
    std::string request_id_;
    std::optional<std::string> key_;
};

std::optional<ActiveFalRequest> active_request_for_key(std::string_view key);
// Removes the key's entry only while it still holds this request id.
void clear_active_request(std::string_view key, std::string_view request_id);

}  // namespace velmor::server::routes::online_media::fal_queue
