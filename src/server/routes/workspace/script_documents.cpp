/*
 * Counts characters and trims document histories; the history step uses the counter on each entry.
 */
#include "server/routes/workspace/script_documents.hpp"

namespace velmor::server::routes::workspace {

std::uint64_t count_characters(std::string_view text) {
    std::uint64_t n = 0;
    for (char ch : text) {
        // UTF-8 continuation bytes look like 10xxxxxx and are skipped: for C3 A9 only C3 counts,
        // giving 1.
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::vector<WorkspaceScriptDocumentHistoryEntry> normalize_project_document_history(
    std::vector<WorkspaceScriptDocumentHistoryEntry> history) {
    for (auto& entry : history) entry.char_count = count_characters(entry.content);
    if (history.size() > PROJECT_DOCUMENT_HISTORY_LIMIT) history.resize(PROJECT_DOCUMENT_HISTORY_LIMIT);
    return history;
}

}  // namespace velmor::server::routes::workspace
