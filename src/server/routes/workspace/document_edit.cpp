#include "server/routes/workspace/document_edit.hpp"

#include <algorithm>

#include "http/blocking.hpp"
#include "server/routes/workspace/mod.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::workspace::document_edit {

AsyncMutex<std::monostate> DOCUMENT_EDIT_LOCK;

namespace {

// Both sides come from the same writer (declared member order, free values key-sorted), so
// equal texts mean equal forms: an absent and an empty history compare equal, 1 and 1.0 do not.
std::string written_form(const WorkspaceScriptDocument& d) {
    try {
        return json::write(d);
    } catch (const std::exception& e) {
        throw AppError::internal(e.what());
    }
}

}  // namespace

void apply_document_edit(WorkspaceScriptProjectBundle& bundle, DocumentEditRequest request) {
    if (request.before.id != request.after.id || request.before.key != request.after.key) {
        throw AppError::bad_request("不能更换源文档身份。");
    }
    auto episode = std::find_if(bundle.episodes.begin(), bundle.episodes.end(),
                                [&](const auto& e) { return e.id == request.episode_id; });
    WorkspaceScriptDocument* stored = nullptr;
    if (episode != bundle.episodes.end()) {
        auto doc = std::find_if(episode->documents.begin(), episode->documents.end(),
                                [&](const auto& d) { return d.id == request.before.id; });
        if (doc != episode->documents.end()) stored = &*doc;
    }
    if (!stored) throw AppError::not_found("源剧本文档不存在。");

    const auto stored_form = written_form(*stored);
    const auto before_form = written_form(request.before);
    const auto after_form = written_form(request.after);
    if (stored_form == after_form) return;
    if (stored_form != before_form) throw AppError::bad_request("源剧本已有新修改，请重新核对；当前规划草稿已保留。");
    *stored = std::move(request.after);
}

asio::awaitable<http::Response> edit_document(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto request = req.json<DocumentEditRequest>();
    {
        auto guard = co_await DOCUMENT_EDIT_LOCK.lock();
        auto root = co_await workspace_root_from_state(req.state<AppState>());
        if (!root) throw AppError::bad_request("工作目录未配置。");
        auto job = [&id, &request, dir = *root] {
            auto bundle = load_script_project_bundle(dir, id);
            if (!bundle) throw AppError::not_found("剧本项目不存在。");
            // The save places a bundle by its meta id; an edit must land in the folder it was
            // loaded from, never in another project's.
            auto meta_id = utils::storage::trim_white_space(bundle->meta.id);
            if (!meta_id.empty() && meta_id != id) throw AppError::bad_request("请求路径和剧本项目 ID 不一致。");
            apply_document_edit(*bundle, std::move(request));
            bundle->meta.updated_at = now_millis();
            save_script_project_bundle(dir, *bundle);
        };
        co_await http::blocking(std::move(job));
    }
    co_return http::json_response(SuccessResponse{true});
}

}  // namespace velmor::server::routes::workspace::document_edit
