// Where uploaded media go: the target builders of shot, asset and playground media (shared with
// team transfer and the MCP import, so a file they place lands where an upload would put it),
// and the numbered store that never lets two writers share a name. Builders do no I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmor::server::routes::file {

struct MediaTarget {
    std::string subfolder;  // normalised, below the application output folder
    std::string base_name;  // name prefix before "_" and the counter
};

// A target, or the refusal's text.
using MediaTargetResult = std::variant<MediaTarget, std::string>;

MediaTargetResult build_shot_media_target_with_id(std::string_view project_name, std::string_view episode_title,
                                                  const std::optional<std::string>& shot_id, std::int32_t shot_index,
                                                  std::string_view media_type);
MediaTargetResult build_asset_media_target(std::string_view storage_scope_id, std::string_view asset_type,
                                           std::string_view asset_id, std::string_view media_role,
                                           const std::optional<std::string>& slot_id);
MediaTargetResult build_playground_media_target(std::string_view media_kind);

// Stores `bytes` in `folder` under name(counter), the counter taken from get_next_counter for
// `counter_prefix`; a name taken meanwhile moves on to the next number. Creates the folder.
// Returns the file name. Blocking; throws std::system_error.
std::string store_counted(const std::filesystem::path& folder, std::string_view counter_prefix,
                          const std::function<std::string(const std::string& counter)>& name,
                          std::string_view bytes);
// The same for a complete file written elsewhere on the same file system (an upload spooled as it
// arrived): published under the counted name without copying; `staged` is left in place.
std::string store_counted_file(const std::filesystem::path& folder, std::string_view counter_prefix,
                               const std::function<std::string(const std::string& counter)>& name,
                               const std::filesystem::path& staged);

}  // namespace velmor::server::routes::file
