/*
 * Checks names by their characters alone, without touching the file system, and keeps a warning
 * list short and free of repeats.
 */
#include "server/routes/project/bundle_common.hpp"

#include <algorithm>

namespace velmor::server::routes::project {

bool is_plain_child_folder_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
    }
    // Windows drops a trailing dot or space, so "lab." and "lab" would name one folder there.
    return name.back() != '.' && name.back() != ' ';
}

void push_export_warning(std::vector<std::string>& warnings, std::string text) {
    if (warnings.size() >= 20) return;
    if (std::find(warnings.begin(), warnings.end(), text) != warnings.end()) return;
    warnings.push_back(std::move(text));
}

}  // namespace velmor::server::routes::project
