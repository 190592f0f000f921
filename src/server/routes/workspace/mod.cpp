// The workspace route table, in the order the group's routes are listed, and its shared helpers.
#include "server/routes/workspace/mod.hpp"

#include "server/routes/route_tables.hpp"
#include "server/routes/workspace/asset_binding_agent.hpp"
#include "server/routes/workspace/catalog.hpp"
#include "server/routes/workspace/document_edit.hpp"
#include "server/routes/workspace/script_projects.hpp"
#include "server/routes/workspace/io_error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::workspace {

http::Router workspace_routes() {
    // The asset, binding, agent-file and plan-run routes come as one table of their own.
    return http::Router()
        .get("/velmor/workspace/catalog", get_workspace_catalog)
        .get("/velmor/workspace/catalog/summary", get_workspace_catalog_summary)
        .post("/velmor/workspace/script_projects", create_script_project)
        .get("/velmor/workspace/script_project/{id}", get_script_project)
        .post("/velmor/workspace/script_project/{id}", save_script_project)
        .del("/velmor/workspace/script_project/{id}", delete_script_project)
        .post("/velmor/workspace/script_project/{id}/document_edit", document_edit::edit_document)
        .merge(asset_binding_agent_routes());
}

// The path is returned by value, so it stays valid after `cfg` is released at the end of this
// coroutine.
asio::awaitable<std::optional<fs::path>> workspace_root_from_state(const AppState& state) {
    auto cfg = co_await state.config->read();
    co_return utils::storage::get_unified_workspace_root(*cfg);
}

// Works in three passes: " Ep. 1/2 " is mapped to " Ep_ 1_2 ", trimmed to "Ep_ 1_2" and ends as
// "Ep__1_2". Different names can give one id, as "a b" and "a_b" do, so a result is not proof of a
// unique folder.
std::string sanitize_workspace_id(std::string_view text) {
    std::string mapped;
    mapped.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up are kept so that multi-byte UTF-8 characters, such as Chinese names,
        // pass through whole.
        bool keep = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ' ' || c == '-' || c == '_';
        mapped.push_back(keep ? ch : '_');
    }
    // Trimming has to come before spaces become '_', or outer spaces would survive as underscores.
    // A leading tab is already '_' by now and stays.
    std::string out(utils::storage::trim_white_space(mapped));
    for (char& ch : out) {
        if (ch == ' ') ch = '_';
    }
    return out;
}

bool is_single_path_segment(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string_view::npos &&
           !has_control_character(id);
}

}  // namespace velmor::server::routes::workspace
