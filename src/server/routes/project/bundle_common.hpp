// Rules shared by project import and export: whether a name may serve as one folder directly
// inside another (project ids, lab card ids, bundle ids), and the bounded export warning list.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::server::routes::project {

// Exactly one ordinary path component, none of "/", "\", ":" or NUL, not ending in "." or " ".
bool is_plain_child_folder_name(std::string_view name);

// Appends `text` unless the list holds 20 texts already or an equal text.
void push_export_warning(std::vector<std::string>& warnings, std::string text);

}  // namespace velmor::server::routes::project
