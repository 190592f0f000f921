// Relinking of media references after the output folder moved or media were imported: every
// media field of a project's assets and of a storyboard's shots is brought to its current URL
// form through apply_optional_media_url.
//
// Plain functions that test files for existence (blocking); safe from any thread on distinct
// values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "server/models.hpp"
#include "server/routes/project/media_urls.hpp"

namespace velmor::server::routes::project {

struct ProjectDataRelinkResult {
    std::vector<std::string> warnings;
    std::size_t changed = 0;
};

ProjectDataRelinkResult relink_project_data_media(models::ProjectData& data, const fs::path& output_dir);
LegacyMediaRelinkStats relink_episode_media(models::Episode& episode, const fs::path& output_dir);

}  // namespace velmor::server::routes::project
