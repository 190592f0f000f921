// The script document edit: replaces one episode document of a script project with a new
// version, but only while the stored document is still the one the interface's draft was made
// from (compare-and-swap on the documents' JSON forms). DOCUMENT_EDIT_LOCK makes the load,
// change and save one unit; the script project save route takes it too. Handlers are safe to
// run concurrently.
#pragma once

#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "json/json.hpp"
#include "server/async_lock.hpp"
#include "server/routes/workspace/script_bundle.hpp"

namespace velmor::server::routes::workspace::document_edit {

struct DocumentEditRequest {
    std::string episode_id;
    WorkspaceScriptDocument before;
    WorkspaceScriptDocument after;
};

// Held for the whole load, change and save of a bundle by the edit and the project save; FIFO.
extern AsyncMutex<std::monostate> DOCUMENT_EDIT_LOCK;

// Applies the edit to the loaded bundle, or throws the AppError of the refusal.
void apply_document_edit(WorkspaceScriptProjectBundle& bundle, DocumentEditRequest request);

// POST /velmor/workspace/script_project/{id}/document_edit
asio::awaitable<http::Response> edit_document(http::Request& req);

}  // namespace velmor::server::routes::workspace::document_edit

namespace velmor::json {
template <>
inline constexpr auto form<server::routes::workspace::document_edit::DocumentEditRequest> =
    json::record(json::field("episodeId", &server::routes::workspace::document_edit::DocumentEditRequest::episode_id),
                 json::field("before", &server::routes::workspace::document_edit::DocumentEditRequest::before),
                 json::field("after", &server::routes::workspace::document_edit::DocumentEditRequest::after))
        .deny_unknown();
}  // namespace velmor::json
